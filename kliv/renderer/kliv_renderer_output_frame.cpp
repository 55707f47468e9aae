// The output-frame steps of the frame modification pass: the pitch, transposition factor and level of
// an output frame, its harmonic frequencies, magnitudes and modulation, its phases, and the magnitude
// crossfade with a partner renderer near a seam.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/renderer/kliv_renderer_steps.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"

using tkz::kliv::FeatureValue;
using tkz::kliv::FramePitchHz;
using tkz::kliv::HasHFArray;
using tkz::kliv::HasLFArray;
using tkz::kliv::IsVoicedFrame;

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The level that goes with a pitch ratio: 6 dB per octave. A ratio that is not positive (a curve
// read as 0) takes the level of the smallest transposition the frame can get.
float LevelOfRatio(float r) { return 6.0f * std::log2(r > 0.0f ? r : 0.1f); }

float Cents(const NPW::CSMSFrame& frame) { return frame.GetPitchCents(); }

bool HasPeaks(const NPW::CSMSFrame* frame) { return frame != nullptr && frame->peakCount > 0; }

bool VoicedWithPeaks(const NPW::CSMSFrame* frame) { return HasPeaks(frame) && IsVoicedFrame(*frame); }

// Sets word k of the frame's feature block (which the pitch step makes).
void SetFeature(NPW::CSMSFrame& frame, int k, float value) {
  tkz::kliv::EnsureFeatureBlock(frame, 0);
  frame.featureBlock->Word(k) = value;
}

// An index from a float position, clamped to [low, high] before the conversion (NaN gives low).
int ClampIndex(double x, int low, int high) {
  if (!(x >= static_cast<double>(low))) return low;
  if (x >= static_cast<double>(high)) return high;
  return static_cast<int>(x);
}

// The ratio of two frames' pitches in Hz, 1 when either is unvoiced.
float PitchRatio(const NPW::CSMSFrame& a, const NPW::CSMSFrame& b) {
  const float fa = NPW::CentsToHz(Cents(a));
  const float fb = NPW::CentsToHz(Cents(b));
  return fa > 0.0f && fb > 0.0f ? fa / fb : 1.0f;
}

// Makes the output frame's LF and HF arrays (one entry per peak, zeroed) when it has none yet.
void EnsureModulationArrays(NPW::CSMSFrame& frame) {
  if (frame.Has(NPW::FrameBits::EnvelopeArrays) && frame.envelopeCount >= frame.peakCount) return;
  frame.AllocateEnvelope(frame.peakCount, NPW::FrameBits::EnvelopeArrays, 1);
  std::fill(frame.envelopeMagnitudes.data(), frame.envelopeMagnitudes.data() + frame.envelopeCount, 0.0f);
  std::fill(frame.envelopePhases.data(), frame.envelopePhases.data() + frame.envelopeCount, 0.0f);
}

// Entry 1 of the LF / HF array, or the fallback when the array has no entry 1.
float LFEntry1(const NPW::CSMSFrame& frame, float fallback) {
  return HasLFArray(frame) && frame.envelopeCount > 1 ? frame.envelopeMagnitudes[1] : fallback;
}
float HFEntry1(const NPW::CSMSFrame& frame) {
  return HasHFArray(frame) && frame.envelopeCount > 1 ? frame.envelopePhases[1] : 0.0f;
}

}  // namespace

void KLIVRenderer::PrepareOutputPitch(int voice, OutputFrameStep& step) {
  VoiceSettings& s = settings[voice];
  VoiceState& v = voices[voice];
  const NPW::CSMSFrame& c = *step.current;
  float r = s.pitchRatio;
  s.levelOffset = LevelOfRatio(r);

  const bool voiced = IsVoicedFrame(c);
  if (s.vibratoAfterStablePitch != 0.0f) {
    if (!voiced) {
      v.stablePitchCount = 0;
      v.pitchAverage = 0.0;
    } else {
      const double f = FramePitchHz(c);
      if (v.pitchAverage != 0.0 && std::fabs(f - v.pitchAverage) < 5.0) {
        v.pitchAverage = (f + v.pitchAverage) / 2.0;
      } else if (v.pitchAverage != 0.0) {
        // A pitch that wanders off the running average restarts the count.
        v.pitchAverage = 0.0;
        v.stablePitchCount = 0;
      } else {
        v.pitchAverage = f;
      }
      ++v.stablePitchCount;
    }
  }

  const float rateSetting = s.vibratoRate;
  if (voiced && (v.stablePitchCount > 75 || s.vibratoAfterStablePitch == 0.0f) && rateSetting > 0.0f) {
    const float rate = 7.5f * rateSetting + (NextRandomUnit() - 0.5f) * std::min(3.75f * rateSetting, 2.0f);
    // One output frame lasts one output period.
    const double period = static_cast<double>(FramePitchHz(c)) * r;
    if (period > 0.0) {
      v.vibratoPhase = static_cast<float>(NPW::WrapPhase(v.vibratoPhase + rate * kTwoPi / period));
    }
    const float depth = s.vibratoDepth * 750.0f;
    const float swing = std::cos(v.vibratoPhase);
    if (depth > 0.0f) r *= std::pow(2.0f, swing * depth / 1200.0f);
    s.levelOffset += swing * s.tremolo * 4.0f;
  }
  step.ratio = r;
}

void KLIVRenderer::ComputeInterpolationWeight(int voice, OutputFrameStep& step) {
  const VoiceState& v = voices[voice];
  const float stretch = settings[voice].stretchFactor;
  step.weight = 0.0f;
  const bool repeated = v.sourcePosition == v.previousSourcePosition;
  if (!repeated || !(stretch >= 0.0f)) return;
  const NPW::CSMSFrame& c = *step.current;
  const NPW::CSMSFrame* x = step.next;
  double position = 0.0;  // where the read time lies between C and X
  if (x != nullptr) {
    const double span = x->time - c.time;
    const bool measured = IsVoicedFrame(c) ? IsVoicedFrame(*x) : (!IsVoicedFrame(*x) && HasPeaks(x));
    if (measured && span > 0.0) position = (v.readTime / sampleRate - c.time) / span;
  }
  // The share of the source frame spacing that one output frame covers.
  const double share = 1.0 / (static_cast<double>(step.ratio) * stretch);
  step.weight = tkz::kliv::RepeatWeight(position, share);
}

void KLIVRenderer::SetOutputPitch(int voice, OutputFrameStep& step) {
  VoiceSettings& s = settings[voice];
  const VoiceState& v = voices[voice];
  const NPW::CSMSFrame& c = *step.current;
  const NPW::CSMSFrame* x = step.next;
  NPW::CSMSFrame& o = *step.output;
  const float a = step.weight;
  const bool cVoiced = IsVoicedFrame(c);
  float r = step.ratio;

  // Pitch: C's, moved toward X's for a repeated frame unless the two lie 600 cents or more apart.
  o.pitch = Cents(c);
  o.mask |= NPW::FrameBits::Pitch | NPW::FrameBits::PitchInCents;
  if (x != nullptr && a > 0.0f && cVoiced) {
    const float target = Cents(*x);
    if (std::fabs(target - o.pitch) < 600.0f) {
      o.pitch = o.pitch + (target - o.pitch) * a;
    } else if (a >= 0.5f) {
      o.pitch = target;
    }
  }

  // The target F0 curve replaces the ratio (and the vibrato) of the pitch step.
  if (targetF0 != nullptr && IsVoicedFrame(o)) {
    const float g = targetF0->GetValue(v.writeTime / sampleRate / 1000.0);
    if (g > -10000.0f) {
      r = std::pow(2.0f, (g - o.pitch) / 1200.0f);
      if (decompositionWidth > 0 && cVoiced && f0Mode == 1) {
        // The lag frame's own fast pitch modulation is laid over the target contour.
        float m = step.lagA != nullptr ? FeatureValue(*step.lagA, 8) : 0.0f;
        if (step.roundWeight > 0.0f && step.lagB != nullptr) {
          m = (1.0f - step.roundWeight) * m + step.roundWeight * FeatureValue(*step.lagB, 8);
        }
        r = std::pow(2.0f, (m * modulationScale + g - o.pitch) / 1200.0f);
      }
      s.levelOffset = LevelOfRatio(r);
    }
  }

  // The partner renderer's pitch near the seam.
  const NPW::CSMSRegion* region = v.outputRegion;
  if (partner != nullptr && region != nullptr && region->frameCount > 0 && IsVoicedFrame(o)) {
    const double t0 = region->frames[region->frameCount - 1]->time;
    const NPW::CSMSRegion* partnerRegion = partner->voices.empty() ? nullptr : partner->voices[0].outputRegion;
    if (partnerRegion != nullptr && t0 <= partnerWindowEnd && (seamTime < 0.0 || t0 >= seamTime)) {
      NPW::CSMSFrame* before = nullptr;
      NPW::CSMSFrame* after = nullptr;
      float fraction = 0.0f;
      if (partnerRegion->GetFramePairAtTime(o.time - partnerOffset, &before, &after, &fraction) == 0 &&
          before != nullptr && after != nullptr) {
        const NPW::CSMSFrame& q = fraction > 0.5f ? *after : *before;
        if ((o.time - t0) * 0.25 > std::fabs(partnerOffset + q.time - o.time) && Cents(q) > -10000.0f) {
          float ratio = std::pow(2.0f, (Cents(q) - o.pitch) / 1200.0f);
          const float d = FeatureValue(c, 6) - FeatureValue(q, 6);
          if (d > 15.0f) ratio = ratio + (r - ratio) * std::min(1.0f, (d - 15.0f) / 10.0f);
          s.levelOffset = LevelOfRatio(ratio);
          r = ratio;
        }
      }
    }
  }

  // The second pitch (feature value 9), interpolated like the pitch.
  tkz::kliv::EnsureFeatureBlock(o, 1);
  float second = FeatureValue(c, 9);
  if (x != nullptr && a > 0.0f && cVoiced) {
    const float d = FeatureValue(*x, 9) - second;
    if (std::fabs(d) < 600.0f) {
      second = second + d * a;
    } else if (a >= 0.5f) {
      second = FeatureValue(*x, 9);
    }
  }

  // Neither pitch falls below 1.1 times the lowest F0.
  const float lowestHz = minimumF0 * 1.1f;
  const float floorCents = NPW::HzToCents(lowestHz);
  if (IsVoicedFrame(o) && o.pitch < floorCents) o.pitch = floorCents;
  if (second > -FLT_MAX && second < floorCents) second = floorCents;
  o.featureBlock->Word(9) = second;

  float t = std::max(0.1f, r);
  if (cVoiced) {
    const float outputHz = FramePitchHz(o);
    if (IsVoicedFrame(o) && lowestHz > outputHz * t && outputHz > 0.0f) t = lowestHz / outputHz;
    if (second > -FLT_MAX && outputHz * t / lowestHz < 0.99999f) {
      const float secondHz = NPW::CentsToHz(second);
      if (secondHz > 0.0f) t = lowestHz / secondHz;
    }
  }
  step.transposition = t;
  step.ratio = r;

  // Harmonic count: up to the Nyquist frequency, at most 1000 peaks.
  double z = 0.0;
  if (cVoiced && IsVoicedFrame(o)) {
    z = nyquist / (static_cast<double>(FramePitchHz(o)) * t);
  } else if (c.peakCount > 1) {
    z = nyquist / static_cast<double>(c.peakFrequencies[1]);
  }
  int count = 1;
  if (z >= static_cast<double>(tkz::kliv::kMaxHarmonics)) {
    count = tkz::kliv::kMaxHarmonics;
  } else if (z > 0.0) {
    count = static_cast<int>(std::floor(z)) + 1;
  }
  frameStock.Widen(o, count, framePool, v.outputRegion);
  o.AllocatePeaks(count, NPW::FrameBits::Peaks);

  // Peak 0 follows C (toward X for a repeated voiced frame), lifted by the voice's offset and gain.
  const bool blend = x != nullptr && x->peakCount > 0 && a >= 1e-8f && cVoiced;
  if (c.peakCount > 0) {
    o.peakFrequencies[0] = c.peakFrequencies[0];
    o.peakMagnitudes[0] = c.peakMagnitudes[0];
    o.peakPhases[0] = c.peakPhases ? c.peakPhases[0] : 0.0f;
    if (blend) {
      o.peakFrequencies[0] += (x->peakFrequencies[0] - c.peakFrequencies[0]) * a;
      o.peakMagnitudes[0] += (x->peakMagnitudes[0] - c.peakMagnitudes[0]) * a;
      const float xPhase = x->peakPhases ? x->peakPhases[0] : 0.0f;
      o.peakPhases[0] += (xPhase - o.peakPhases[0]) * a;
    }
  }
  o.peakMagnitudes[0] += s.voiceOffset + s.gain;
}

void KLIVRenderer::FillOutputHarmonics(int voice, OutputFrameStep& step) {
  const VoiceSettings& s = settings[voice];
  VoiceState& v = voices[voice];
  const NPW::CSMSFrame& c = *step.current;
  const NPW::CSMSFrame* x = step.next;
  const NPW::CSMSFrame* lagA = step.lagA;
  const NPW::CSMSFrame* lagB = step.lagB;
  const NPW::CSMSFrame* hold = step.hold;
  NPW::CSMSFrame& o = *step.output;
  const int count = std::min(o.peakCount, tkz::kliv::kMaxHarmonics);
  if (count < 1) return;
  if (c.peakCount < 2 || !c.peakFrequencies || !c.peakMagnitudes) {
    // A source frame without harmonics gives silent ones on the output grid: left as allocated, they
    // would hold the no-peak mark, which the synthesis reads as a level of 10000 dB.
    const float f0 = IsVoicedFrame(o) ? FramePitchHz(o) * step.transposition : 0.0f;
    for (int k = 1; k < count; ++k) {
      o.peakFrequencies[k] = static_cast<float>(k) * f0;
      o.peakMagnitudes[k] = -200.0f;
    }
    return;
  }
  const float t = step.transposition;
  const float a = step.weight;
  const float w = step.roundWeight;
  const bool bothVoiced = IsVoicedFrame(c) && IsVoicedFrame(o);
  const bool decomposed = decompositionWidth > 0;

  // Timbre map and dB filter on the output harmonics' grid.
  const float u = bothVoiced ? FramePitchHz(o) * t : c.peakFrequencies[1];
  float* D = warpPositions.data();
  float* E = filterValues.data();
  if (s.timbreMap != nullptr) {
    tkz::kliv::SampleCurveOnGrid(*s.timbreMap, u / nyquist, D, count, 0.0f);
  } else {
    for (int k = 0; k < count; ++k) D[k] = static_cast<float>(k) * u / nyquist;
  }
  if (s.dbFilter != nullptr) {
    tkz::kliv::SampleCurveOnGrid(*s.dbFilter, u / nyquist, E, count, 0.0f);
  } else {
    std::fill(E, E + count, 0.0f);
  }

  const float kA = decomposed && lagA != nullptr ? PitchRatio(c, *lagA) : 1.0f;
  const float kB = decomposed && lagB != nullptr ? PitchRatio(c, *lagB) : 1.0f;
  const bool holding = step.holdCount > 0 && hold != nullptr;
  const float kH = decomposed && lagA != nullptr && HasHFArray(*lagA) && holding ? PitchRatio(c, *hold) : 1.0f;

  const NPW::CSMSRegion* source = analysedRegion;
  const NPW::CSMSFrame* previousSource =
      source != nullptr && source->frameCount > 0
          ? source->frames[std::clamp(v.sourcePosition - 1, 0, source->frameCount - 1)]
          : nullptr;
  auto choose = [&](int k, float q) {
    tkz::kliv::SourcePeakChoice in;
    in.k = k;
    in.transposition = t;
    in.warp = D[k];
    in.warpRatio = q;
    in.nextPeakCount = x != nullptr ? x->peakCount : -1;
    in.regionHasTwoFrames = source != nullptr && source->frameCount >= 2;
    in.previousUsable = previousSource != nullptr && IsVoicedFrame(*previousSource) && k < previousSource->peakCount;
    in.previousChoice = v.chosenPeak[k];
    v.chosenPeak[k] = tkz::kliv::ChooseSourcePeak(c, in);
  };
  const bool interpolatedLF = decomposed && x != nullptr && HasLFArray(c) && HasLFArray(*x) && lagA != nullptr &&
                              HasHFArray(*lagA);

  // The output frame's pitch and voicing, which the passes below leave as they are.
  const float outputPitchHz = FramePitchHz(o);
  const bool modulated = decomposed && IsVoicedFrame(o);

  // First pass: frequencies, magnitudes, levels and the phase source of each harmonic.
  for (int k = 1; k < count; ++k) {
    const float fk = static_cast<float>(k);
    o.peakFrequencies[k] = bothVoiced ? fk * outputPitchHz * t : fk * c.peakFrequencies[1];
    const float g = D[k] * nyquist;
    const float q = D[k] / (o.peakFrequencies[k] / nyquist);
    if (modulated) EnsureModulationArrays(o);

    const bool smoothC = decomposed && HasLFArray(c);
    if (!(a > 0.0f) || x == nullptr || k >= x->peakCount) {
      o.peakMagnitudes[k] = smoothC ? tkz::kliv::SmoothMagnitudeAt(c, g) : tkz::kliv::HarmonicMagnitudeAt(c, g);
      if (k == 1 && bothVoiced) o.peakMagnitudes[1] = smoothC ? LFEntry1(c, c.peakMagnitudes[1]) : c.peakMagnitudes[1];
    } else {
      const bool smooth = interpolatedLF && HasLFArray(o);
      if (k == 1 && bothVoiced) {
        o.peakMagnitudes[1] = smooth ? (1.0f - a) * LFEntry1(c, c.peakMagnitudes[1]) + a * LFEntry1(*x, x->peakMagnitudes[1])
                                     : (1.0f - a) * c.peakMagnitudes[1] + a * x->peakMagnitudes[1];
      } else if (smooth) {
        o.peakMagnitudes[k] = a * tkz::kliv::SmoothMagnitudeAt(*x, g) + (1.0f - a) * tkz::kliv::SmoothMagnitudeAt(c, g);
      } else {
        o.peakMagnitudes[k] =
            a * tkz::kliv::HarmonicMagnitudeAt(*x, g) + (1.0f - a) * tkz::kliv::HarmonicMagnitudeAt(c, g);
      }
    }

    if (bothVoiced) {
      o.peakMagnitudes[k] += s.levelOffset;
    } else if (s.levelOffset < 0.0f) {
      o.peakMagnitudes[k] += s.levelOffset * 0.5f;
    }
    o.peakMagnitudes[k] += E[k] + s.voiceOffset + s.gain;

    if (bothVoiced) {
      choose(k, q);
    } else if (c.peakPhases) {
      o.peakPhases[k] = c.peakPhases[std::min(std::max(k, 1), c.peakCount - 1)];
    }
  }

  // Second pass: the phase sources again (the first pass's choices as the previous ones) and the fast
  // modulation of each harmonic from the lag frames, faded in from the hold frame after a jump.
  for (int k = 1; k < count; ++k) {
    const float q = D[k] / (o.peakFrequencies[k] / nyquist);
    if (bothVoiced) choose(k, q);
    if (modulated) EnsureModulationArrays(o);
    if (!decomposed || lagA == nullptr || !HasHFArray(*lagA)) continue;
    const NPW::CSMSFrame& fa = *lagA;
    const NPW::CSMSFrame& fb = lagB != nullptr ? *lagB : fa;
    const double fk = static_cast<double>(k);
    const int iA = ClampIndex(fk * kA * t * q + 0.5, 1, std::max(fa.peakCount - 1, 1));
    const int iB = ClampIndex(fk * kB * t * q + 0.5, 1, std::max(fb.peakCount - 1, 1));
    const float pA = fa.peakCount > iA ? fa.peakFrequencies[iA] : 0.0f;
    const float pB = fb.peakCount > iB ? fb.peakFrequencies[iB] : 0.0f;
    float pH = 0.0f;
    if (holding && hold->peakCount > 1) {
      const int iH = ClampIndex(std::floor(fk * kH * t * q + 0.5), 1, hold->peakCount - 1);
      pH = hold->peakFrequencies[iH];
    }
    if (!HasLFArray(o)) continue;
    const bool blendB = w > 0.0f && HasHFArray(fb);
    float m;
    if (k == 1 && bothVoiced) {
      m = blendB ? (1.0f - w) * HFEntry1(fa) + w * HFEntry1(fb) : HFEntry1(fa);
    } else {
      m = blendB ? (1.0f - w) * tkz::kliv::ModulationAt(fa, pA) + w * tkz::kliv::ModulationAt(fb, pB)
                 : tkz::kliv::ModulationAt(fa, pA);
    }
    if (holding && HasHFArray(*hold) && step.holdLength > 0) {
      const float h = static_cast<float>(step.holdCount) / static_cast<float>(step.holdLength);
      const float held = k == 1 ? HFEntry1(*hold) : tkz::kliv::ModulationAt(*hold, pH);
      m = (1.0f - h) * held + h * m;
    }
    if (k < o.envelopeCount) o.envelopeMagnitudes[k] = m;
  }
}

void KLIVRenderer::SetOutputPhases(int voice, OutputFrameStep& step) {
  const VoiceState& v = voices[voice];
  const NPW::CSMSFrame& c = *step.current;
  NPW::CSMSFrame& o = *step.output;
  const NPW::CSMSRegion* source = analysedRegion;
  if (source == nullptr || source->frameCount < 1) return;
  const int frameCount = source->frameCount;
  const int count = std::min(o.peakCount, tkz::kliv::kMaxHarmonics);
  const bool repeated = v.sourcePosition == v.previousSourcePosition;
  auto frameAt = [&](int index) { return source->frames[std::clamp(index, 0, frameCount - 1)]; };

  if (!IsVoicedFrame(c) || !IsVoicedFrame(o)) {
    // A repeated unvoiced frame borrows the phases of another unvoiced frame nearby, chosen by the
    // output frame count, so that the repetitions do not sound periodic.
    if (!repeated) return;
    const int made = v.outputRegion != nullptr ? v.outputRegion->frameCount + v.recycledFrames : 0;
    const int first = made % 11 - 5;
    int offset = first;
    const NPW::CSMSFrame* t = frameAt(v.sourcePosition + offset);
    while (IsVoicedFrame(*t) || t == &c) {
      offset = offset == 6 ? -5 : offset + 1;
      t = frameAt(v.sourcePosition + offset);
      if (offset == first) break;
    }
    if (t->Has(NPW::FrameBits::PeakPhases) && t->peakPhases && t->peakCount > 0) {
      for (int k = 1; k < count; ++k) o.peakPhases[k] = t->peakPhases[std::min(k, t->peakCount - 1)];
    }
    return;
  }

  const int p = v.sourcePosition;
  NPW::CSMSFrame* f1 = frameAt(p - 1);
  NPW::CSMSFrame* f0 = frameAt(p);
  NPW::CSMSFrame* f2 = frameAt(p + 1);
  std::fill(o.peakPhases.data(), o.peakPhases.data() + o.peakCount, 0.0f);

  // The reference frame: the previous source frame, or the next one when the previous pair was this
  // one already (repeated frames alternate between the two).
  NPW::CSMSFrame* reference = nullptr;
  if (VoicedWithPeaks(f1)) {
    const bool samePair = (f1 == phaseReference[0] && f0 == phaseReference[1]) ||
                          (f1 == phaseReference[1] && f0 == phaseReference[0]);
    reference = VoicedWithPeaks(f2) && samePair ? f2 : f1;
  } else if (VoicedWithPeaks(f2)) {
    reference = f2;
  }
  phaseReference[0] = reference;
  phaseReference[1] = f0;
  const bool before = reference == f1;

  const bool havePhases = f0->peakPhases && (reference == nullptr || reference->peakPhases);
  const float pitchScale = reference != nullptr ? PitchRatio(*f0, *reference) : 1.0f;
  auto map = [&](int i) {
    if (reference == nullptr) return i;
    return ClampIndex(static_cast<double>(i) * pitchScale + 0.5, 1, std::max(reference->peakCount - 1, 1));
  };
  auto phaseOf = [](const NPW::CSMSFrame& frame, int i) {
    return i >= 0 && i < frame.peakCount && frame.peakPhases ? static_cast<double>(frame.peakPhases[i]) : 0.0;
  };
  auto choiceFor = [&](int h) { return v.chosenPeak[h]; };

  // The fundamental's phase advance between the pair: measured from the low harmonics, or expected
  // from the frequencies and the frame spacing, whichever predicts the measured phases better.
  const int lowCount = std::min(count, 10);
  double advance = 0.0;
  if (reference != nullptr && havePhases) {
    double measured = 0.0;
    double weights = 0.0;
    for (int h = 1; h < lowCount; ++h) {
      const double weight = (10.0 - h) / 10.0;
      weights += weight;
      const int e = choiceFor(h);
      if (e < 1 || e >= f0->peakCount) continue;
      const double d = before ? NPW::PhaseDifference(phaseOf(*f0, e), phaseOf(*f1, map(e)))
                              : NPW::PhaseDifference(phaseOf(*f2, map(e)), phaseOf(*f0, e));
      measured += weight * d / e;
    }
    if (weights > 0.0) measured /= weights;

    const NPW::CSMSFrame& earlierFrame = before ? *f1 : *f0;
    const NPW::CSMSFrame& laterFrame = before ? *f0 : *f2;
    const double f1Earlier = earlierFrame.peakCount > 1 ? earlierFrame.peakFrequencies[1] : 0.0;
    const double f1Later = laterFrame.peakCount > 1 ? laterFrame.peakFrequencies[1] : 0.0;
    double expected = (f1Later + f1Earlier) * (laterFrame.time - earlierFrame.time) * 0.5 * kTwoPi;
    if (expected >= std::numbers::pi) {
      expected -= kTwoPi;
    } else if (expected < -std::numbers::pi) {
      expected += kTwoPi;
    }

    advance = expected;
    if (lowCount > 1) {
      auto residual = [&](double candidate) {
        double sum = 0.0;
        double divisor = 0.0;
        for (int h = 1; h < lowCount; ++h) {
          const double weight = (10.0 - h) / 10.0;
          divisor += weight;
          const int e = choiceFor(h);
          if (e < 1 || e >= f0->peakCount) continue;
          const double earlier = before ? phaseOf(*f1, map(e)) : phaseOf(*f0, e);
          const double later = before ? phaseOf(*f0, e) : phaseOf(*f2, map(e));
          sum += std::fabs(NPW::PhaseDifference(later, NPW::WrapPhase(e * candidate + earlier))) * weight;
        }
        return divisor > 0.0 ? sum / divisor : 0.0;
      };
      advance = residual(measured) < residual(expected) ? measured : expected;
    }
    if (std::fabs(Cents(*f0) - Cents(*reference)) > 300.0f) advance = 0.0;

    // Each harmonic stores its source phase's deviation from the linear-phase prediction; a source
    // peak that already fed the harmonic below is marked by adding 100.
    for (int k = 1; k < count; ++k) {
      const int e = choiceFor(k);
      if (e < 1 || e >= f0->peakCount || e >= reference->peakCount) continue;
      double value = before ? NPW::PhaseDifference(NPW::WrapPhase(phaseOf(*f0, e) - e * advance), phaseOf(*f1, map(e)))
                            : NPW::PhaseDifference(phaseOf(*f2, map(e)), NPW::WrapPhase(e * advance + phaseOf(*f0, e)));
      if (k > 1 && e == choiceFor(k - 1)) value += 100.0;
      o.peakPhases[k] = static_cast<float>(value);
    }
  }

  if (repeated) {
    o.peakMagnitudeOffset = -123.0f;
    o.mask |= NPW::FrameBits::PeakMagnitudeOffset;
  }

  // Level jump between the previous and the current source frame over their first harmonics. With
  // fewer than two common harmonics there is no jump to measure and 0 is stored.
  SetFeature(o, 10, 0.0f);
  const bool features = f1->Has(NPW::FrameBits::FeatureBlock) && f1->featureBlock &&
                        f0->Has(NPW::FrameBits::FeatureBlock) && f0->featureBlock && f0->peakMagnitudes &&
                        f1->peakMagnitudes;
  if (features && step.weight <= 0.5f) {
    const int n = std::min({f0->peakCount, f1->peakCount, 10});
    if (n >= 2) {
      double sum0 = 0.0;
      double sum1 = 0.0;
      for (int h = 1; h < n; ++h) {
        sum0 += f0->peakMagnitudes[h];
        sum1 += f1->peakMagnitudes[h];
      }
      const float jump = static_cast<float>((sum0 - sum1) / (n - 1));
      o.featureBlock->Word(10) = jump;
      if (jump > 7.0f) {
        const float scale = 1.0f - 0.75f * std::min(1.0f, (jump - 7.0f) / 5.0f);
        // The mark of a shared source peak is kept and only the phase offset it carries is scaled: scaled
        // as a whole, a marked value would fall below the synthesis's threshold of 50 and read as a plain
        // offset of tens of radians.
        for (int k = 1; k < count; ++k) {
          const float value = o.peakPhases[k];
          o.peakPhases[k] = value > 50.0f ? (value - 100.0f) * scale + 100.0f : value * scale;
        }
      }
    }
  }
}

void KLIVRenderer::CrossfadePartnerMagnitudes(int voice, OutputFrameStep& step) {
  const VoiceState& v = voices[voice];
  NPW::CSMSFrame& o = *step.output;
  const NPW::CSMSRegion* region = v.outputRegion;
  if (partner == nullptr || magnitudeCrossfade == 0 || region == nullptr || region->frameCount < 1 ||
      !IsVoicedFrame(o) || partner->voices.empty() || partner->voices[0].outputRegion == nullptr) {
    return;
  }
  const double t0 = region->frames[region->frameCount - 1]->time;
  if (!(t0 <= partnerWindowEnd)) return;
  const double span = partnerWindowEnd - partnerWindowStart;
  double mix = span > 0.0 ? (o.time - partnerWindowStart) / span : (o.time >= partnerWindowEnd ? 1.0 : 0.0);
  mix = std::clamp(mix, 0.0, 1.0);
  if (seamTime >= 0.0 && t0 < seamTime) return;

  // The partner's frames are written as well as this renderer's: both renderers must be rendered by
  // the same thread (the audio-chunk call that names the partner runs them one after the other).
  const NPW::CSMSRegion* partnerRegion = partner->voices[0].outputRegion;
  for (int32_t i = 0; i < partnerRegion->frameCount; ++i) {
    NPW::CSMSFrame* q = partnerRegion->frames[i];
    if (q == nullptr || !((o.time - t0) * 0.25 > std::fabs(q->time + partnerOffset - o.time))) continue;
    if (Cents(*q) > -10000.0f) {
      const float d = FeatureValue(*step.current, 6) - FeatureValue(*q, 6);
      if (d > 15.0f) mix = mix + (1.0 - mix) * std::min(1.0f, (d - 15.0f) / 10.0f);
      if (partnerMixingOff == 0 && q->peakMagnitudes && o.peakMagnitudes) {
        const float keep = static_cast<float>(mix);
        const int n = std::min(q->peakCount, o.peakCount);
        for (int k = 1; k < n; ++k) {
          const float blended = (1.0f - keep) * q->peakMagnitudes[k] + keep * o.peakMagnitudes[k];
          q->peakMagnitudes[k] = blended;
          o.peakMagnitudes[k] = blended;
        }
      }
    }
    break;
  }
}
