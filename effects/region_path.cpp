// The region path of the frame transformation: every output harmonic takes the spectral region around
// its reference harmonic, moved to the output harmonic's bin position with the harmonic's target level
// and phase. A per-bin switch instead reads each bin of a fixed-width region by one of four rules; the
// stereo switch renders each harmonic as the choir voices (choir_voices.cpp). Also the breath curve
// the lead voice's breathiness adds to every region, and the window-level correction of a peak.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/fft/spectral_frame_core.h"
#include "effects/core_frame_state.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"

using NPW::CSMSFrame;
using NPW::WrapPhase;
using voice_core::PeakFrequency;
using voice_core::PeakMagnitude;

namespace {

// Builds the output spectrum harmonic by harmonic. For each pair of output harmonic and reference
// harmonic from the maps mapS and mapR, it picks a bin range around the output harmonic's target
// bin. It copies or interpolates the reference frame's dB magnitudes and phases into that range,
// with a gain that brings the reference peak to the target level, and writes or adds the result as
// real and imaginary parts in spectrumRe and spectrumIm. BuildBreathCurve must have filled
// levelCurveA before RunRegionPath whenever breathiness is on. CorrectWindowLevel adjusts each
// reference level for the analysis window size.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr float kSilent = -200.0f;

int32_t Truncate(double value) { return tkz::SpectralFrameCore::TruncateToInt32(value); }

// Piecewise linear through (f, value) points, constant beyond the first and last.
struct LevelPoint {
  float f, value;
};
// Walks the points in order, so their f values must rise. For example, with kWindow16 and f = 150
// it interpolates between (100, 4.3) and (200, 5.54), giving 4.92.
template <size_t N>
float Piecewise(const LevelPoint (&points)[N], float f) {
  if (f <= points[0].f) return points[0].value;
  for (size_t i = 1; i < N; ++i) {
    if (f <= points[i].f) {
      const LevelPoint& a = points[i - 1];
      const LevelPoint& b = points[i];
      return a.value + (b.value - a.value) * (f - a.f) / (b.f - a.f);
    }
  }
  return points[N - 1].value;
}

// The level a window of 16 hops' length measures for a sinusoid at f, over the one it should.
constexpr LevelPoint kWindow16[] = {{100, 4.3f}, {200, 5.54f}, {300, 5.56f}, {500, 5.58f}, {1000, 5.59f}, {2000, 5.6f}};

// The same for a window of 8: one segment per listed span; the value steps down at 200 Hz.
float Window8Level(float f) {
  if (f <= 50.0f) return 4.7f;
  if (f <= 100.0f) return 4.7f + 0.1f * (f - 50.0f) / 50.0f;
  if (f <= 150.0f) return 4.8f + 0.5f * (f - 100.0f) / 50.0f;
  // This segment spans 150 Hz although its input range is only 50 Hz wide. So at 199 Hz the value
  // reaches only about 5.365, and at 200 Hz the next segment starts at 5.0.
  if (f < 200.0f) return 5.3f + 0.2f * (f - 150.0f) / 150.0f;
  if (f <= 300.0f) return 5.0f + 0.56f * (f - 200.0f) / 100.0f;
  return Piecewise(kWindow16, f);
}

}  // namespace

// Positions on levelCurveA are frequency over 22050, and values are dB added to a region's gain.
// The curve is flat at 1 - e up to 1.5 times the pitch, falls to a dip of -10 - 5e, and holds the
// dip up to four times the pitch (at least 800 Hz). It then climbs back to 0 dB at 3000 + 2000d
// Hz. Here d grows by 1 per 100 Hz of pitch above 250, and e is d capped at 1. For example, pitch
// 300 gives d = e = 0.5: a 0.5 dB plateau to 450 Hz, a -12.5 dB dip from 1050 to 1200 Hz, and 0 dB
// at 4000 Hz.
void CVoiceEffectProcessor::BuildBreathCurve() {
  const float pitch = currentFrame != nullptr ? currentFrame->GetPitchHz() : 0.0f;
  const float d = pitch > 250.0f ? (pitch - 250.0f) / 100.0f : 0.0f;
  const float e = std::min(d, 1.0f);
  constexpr double kScale = 22050.0;
  levelCurveA.Reset();
  levelCurveA.SetValue(0.0, 1.0f - e);
  levelCurveA.SetValue(1.5 * pitch / kScale, 1.0f - e);
  levelCurveA.SetValue((4.0f - std::min(d, 2.0f)) * pitch / kScale, -10.0f - 5.0f * e);
  levelCurveA.SetValue((4.0f * pitch <= 800.0f ? 800.0f : 4.0f * pitch) / kScale, -10.0f - 5.0f * e);
  levelCurveA.SetValue((3000.0f + 2000.0f * d) / kScale, 0.0f);
  levelCurveA.SetValue(1.0, 0.0f);
}

// Acts only when ExtraBuffersFlag is nonzero and the window factor is exactly 16 or 8. It swaps
// the frequency-dependent level from the table for a fixed one. For a window of 16 and a peak at
// 1000 Hz, the level drops by 5.59 - 5.2 = 0.39 dB.
void CVoiceEffectProcessor::CorrectWindowLevel(int peak, const CSMSFrame& frame, float& level) const {
  if (ExtraBuffersFlag() == 0) return;
  const float f = PeakFrequency(frame, peak);
  const float size = WindowFactor();
  if (size == 16.0f) {
    level = level - Piecewise(kWindow16, f) + 5.2f;
  } else if (size == 8.0f) {
    level = level - Window8Level(f) + 4.4f;
  }
}

// Does nothing when whisper or robot is active on a voiced source. cursor is handed to TargetLevel
// for every harmonic, and whatever TargetLevel leaves in it carries over to the next harmonic.
void CVoiceEffectProcessor::RunRegionPath(const CoreVoiceCall& call, CoreFrameState& state) {
  const float sourceF0 = call.sourceF0;
  if ((call.whisperAmount > 1e-8f || call.robotAmount > 1e-8f) && sourceF0 > 0.0f) return;
  const CSMSFrame& source = *call.source;
  const CSMSFrame& reference = *call.reference;
  const int32_t n = state.n;
  // This is the source spectrum's bin count when the source has a spectrum of at least two bins,
  // otherwise the reference grid size n. It converts source frequencies to bins in the guard and
  // in bin rules 1 and 2.
  const int32_t sourceBins =
      source.Has(NPW::FrameBits::EnvelopeMagnitudes) && source.envelopeCount >= 2 ? source.envelopeCount : n;
  const float* refMagnitudes = reference.envelopeMagnitudes.data();
  const float* refPhases = reference.envelopePhases.data();
  float* outMagnitudes = outputFrame.envelopeMagnitudes.data();
  float* outPhases = outputFrame.envelopePhases.data();
  const float pitchFactor = call.pitchFactor;
  const float nyquist = call.nyquist;
  const double regionWidth = state.regionWidth;
  const float* minimumPhases = largeWork[kMinimumPhases].get();
  const double tau = outputTimeOffset;
  const int32_t binRule = static_cast<int32_t>(transformer.params->GetValue(VoiceEffectParameters::kSwitch270, 0.0));
  // Gives the upper bin bound of reference region r, or -1 when there are no bounds or r is out of
  // range.
  auto bound = [&call](int32_t r) {
    return call.regionBounds != nullptr && r >= 0 && r < call.regionBoundCount ? call.regionBounds[r] : -1;
  };
  int32_t cursor = 0;

  for (int32_t j = 0; j < state.count; ++j) {
    const int32_t sourcePeak = mapS[static_cast<size_t>(j)];
    if (!(PeakFrequency(source, sourcePeak) > 0.0f)) continue;
    const int32_t r = mapR[static_cast<size_t>(j)];
    const float fr = PeakFrequency(reference, r);
    if (!(fr > 0.0f)) continue;  // no reference harmonic to take the region from
    float referenceLevel = PeakMagnitude(reference, r);
    CorrectWindowLevel(j, outputFrame, referenceLevel);

    // This is the reference harmonic's fractional bin on the n-bin grid from 0 Hz to nyquist. For
    // example, n = 513, nyquist 22050 and fr = 220.5 give 5.12.
    const double srcBin = static_cast<double>(n - 1) * fr / nyquist;
    const int32_t rounded = std::clamp(Truncate(srcBin + 0.5), 0, n - 1);
    int32_t lowerEnd = -1;
    // Finds the lower edge: the nearest bound below r that differs from r's own bound, skipping
    // regions that share it. If there is none, the region reaches bin 0, and dL becomes the
    // rounded bin itself.
    for (int32_t k = r - 1; k >= 0; --k) {
      const int32_t b = bound(k);
      if (b != bound(r) && b != -1) {
        lowerEnd = b;
        break;
      }
    }
    int32_t dL = lowerEnd >= 0 ? rounded - lowerEnd : rounded;
    int32_t dU = bound(r) - rounded;

    const float frequency = outputFrame.peakFrequencies[j];
    // The target bin is the reference bin scaled by the output-to-reference frequency ratio. For
    // example, srcBin 5.12 with an output at twice fr gives 10.24.
    const float tgt = static_cast<float>(frequency / fr * static_cast<float>(srcBin));
    const int32_t tgtRound = Truncate(tgt + 0.5);
    int32_t c = std::min(std::max(tgtRound, 0), n);
    if (c < 1) c = 0;
    // Each side keeps at least two bins. The side toward which the target lies off its rounded bin
    // keeps at least three. For example, 10.24 rounds and truncates to 10, so dU becomes at least
    // 3.
    dU = std::max(dU, 2);
    dL = std::max(dL, 2);
    if (Truncate(tgt) == c) {
      dU = std::max(dU, 3);
    } else if (Truncate(tgt) == c - 1) {
      dL = std::max(dL, 3);
    }
    int32_t lo, hi;
    if (state.binMode == 0) {
      lo = std::clamp(tgtRound - dL, 0, n - 1);
      hi = std::clamp(tgtRound + dU, 0, n);
    } else {
      // For pitchFactor 0.5 and regionWidth 10, the half-width is min(0.65 * 10, 10 / 0.5 * 0.5) =
      // 6.5 bins. Above a pitchFactor of 1 it is always half the width.
      const double w = pitchFactor <= 1.0f
                           ? std::min(((1.0 - pitchFactor) * 0.3 + 0.5) * regionWidth, regionWidth / pitchFactor * 0.5)
                           : regionWidth / 2.0;
      lo = std::clamp(Truncate(std::floor(tgt - w + 0.5)), 0, n - 1);
      hi = std::clamp(Truncate(std::floor(tgt + w + 0.5)), 0, n - 1);
    }

    const float level = voice_core::TargetLevel(call, state, j, frequency, fr, 3000.0f, &cursor);
    // A reference frame that carries per-peak level corrections has its peak's level measured that much
    // off: the region is raised by it.
    if (r < static_cast<int32_t>(reference.peakLevelCorrections.size())) {
      referenceLevel -= reference.peakLevelCorrections[static_cast<size_t>(r)];
    }
    // The gain moves the reference region so that its peak lands on the target level. When breath
    // is on, the breath curve then adds its dB at the output frequency's fraction of nyquist.
    float gain = level - referenceLevel + globalLevelOffset;
    if (call.breathAmount > 1e-8f) gain += levelCurveA.GetValue(frequency / nyquist);
    // The target level is stored before any of the skips below, so every harmonic that reached
    // this point has its peak magnitude set.
    outputFrame.peakMagnitudes[j] = level;
    if (c >= n) continue;
    // Output bin k reads reference position k + shift. For example, srcBin 5.12 with frequency = 2
    // fr gives shift -5.12, so target bin 10.24 reads the reference peak at 5.12.
    const float shift = static_cast<float>(srcBin * (1.0 - static_cast<double>(frequency) / fr));
    if (!(c + shift >= 0.0f) || hi < 1) continue;

    bool guard = false;
    // When the pitch changes and this is the lowest source or output harmonic, the region's lower
    // edge moves. It goes to half the target bin when both are lowest, otherwise to (sourceBins -
    // 1) * sourceF0 / sampleRate bins below it. Bins under c are then capped at the target level.
    if (pitchFactor != 1.0f && (sourcePeak == 0 || j == 0)) {
      guard = true;
      if (sourcePeak == 0 && j == 0) {
        lo = Truncate(std::max(c * 0.5, 0.0));
      } else {
        const double below = sampleRate > 0 ? (sourceBins - 1) * static_cast<double>(sourceF0) / sampleRate : 0.0;
        lo = Truncate(std::max(c - below, 0.0));
      }
    }

    // theta is the angular frequency of harmonic j + 1 of targetF0, and psi is its phase at
    // outputTimeOffset plus the minimum phase and any phaseAdvance. The stored peak phase removes
    // theta * tau again.
    const double theta = kTwoPi * state.targetF0 * (j + 1);
    float psi = static_cast<float>(theta * tau + minimumPhases[j]);
    if (call.phaseAdvance != 0.0) psi = static_cast<float>(theta * call.phaseAdvance + psi);
    outputFrame.peakPhases[j] = static_cast<float>(WrapPhase(psi - theta * tau));
    // In stereo mode the harmonic goes to the choir voices instead of this bin loop, and only once
    // the stereo group has been built.
    if (stereoEnabled != 0) {
      if ((builtGroups & kStereoGroup) != 0) AddStereoSubVoices(j, outputFrame, pitchFactor);
      continue;
    }
    // rho turns the reference phase at the peak into psi. Adding rho to every reference phase
    // keeps the region's phase shape relative to its peak.
    const float rho = static_cast<float>(psi - NPW::InterpolatePhase(refPhases, n, srcBin));

    for (int32_t k = lo; k < hi; ++k) {
      float magnitude = kSilent;
      if (state.binMode == 0 && shift != 0.0f) {
        const double pos = k + static_cast<double>(shift);
        magnitude = pos >= 0.0 && pos <= n - 1 ? NPW::SplineInterpolate(refMagnitudes, n, pos) + gain : kSilent;
        if (guard && k < c && magnitude > level) magnitude = level;
        outPhases[k] = static_cast<float>(WrapPhase(NPW::InterpolatePhase(refPhases, n, pos) + rho));
      } else if (state.binMode == 0) {
        magnitude = refMagnitudes[k] + gain;
        outPhases[k] = static_cast<float>(WrapPhase(rho + refPhases[k]));
      } else {
        // u is the bin's offset from the reference peak in region widths, and a is the same offset
        // scaled by pitchFactor. With no rule, the read position srcBin + a * regionWidth /
        // pitchFactor equals p0.
        const double p0 = k + static_cast<double>(shift);
        const float u = static_cast<float>((p0 - srcBin) / regionWidth);
        float a = u * pitchFactor;
        double position = srcBin + a * regionWidth / pitchFactor;
        double extra = 0.0;
        float offset = gain;
        bool silenced = false;
        switch (binRule) {
          // Silences bins more than half a region from the peak when they lie within 5 source bins
          // of source harmonic r + round(a).
          case 1:
            if (std::fabs(a) > 0.5f) {
              const int32_t h = Truncate(std::floor(a + 0.5)) + r;
              const float fh = PeakFrequency(source, h);
              if (h >= 0 && h < source.peakCount && fh > 0.0f &&
                  std::fabs(p0 * nyquist / (sourceBins - 1) - fh) * (sourceBins - 1) / nyquist < 5.0) {
                silenced = true;
              }
            }
            break;
          case 2:
            // Beyond half a region, a bin within 5 bins of the source harmonic nearest its
            // frequency is silenced. Any other bin is read in place at k, with -rho cancelling the
            // rotation. Its level moves by the amplitude envelope's difference between the warped
            // and the plain frequency, plus the call gain.
            if (std::fabs(a) > 0.5f) {
              const double F = static_cast<double>(k) * nyquist / (sourceBins - 1);
              const int32_t h = sourceF0 > 0.0f ? Truncate(std::floor(F / sourceF0 - 1.0 + 0.5)) : -1;
              const float fh = PeakFrequency(source, h);
              if (h >= 0 && fh > 0.0f && std::fabs(F - fh) * (sourceBins - 1) / nyquist < 5.0) {
                silenced = true;
              } else {
                position = k;
                extra = -rho;
                const float x = static_cast<float>(F / nyquist);
                const float warped = static_cast<float>(call.frequencyWarp->GetValue(x) -
                                                        state.shapeShiftWithPitch * sourceF0 / nyquist -
                                                        state.frequencyShift / nyquist);
                offset = call.amplitudeEnvelope->GetValue(warped) - call.amplitudeEnvelope->GetValue(x) + call.gainDb +
                         globalLevelOffset;
              }
            }
            break;
          case 3:
            // Beyond half a region, a is folded back by q quarter steps and the phase turns by q
            // quarter turns of pitchSum * framePeriod. For example, a = 0.8 gives q = floor(2.2) =
            // 2, so a becomes 0.3 and the turn is pi * pitchSum * framePeriod.
            if (std::fabs(a) > 0.5f) {
              const float q = std::floor((std::fabs(a) - 0.25f) * 4.0f);
              const double turn = q * kTwoPi * 0.25 * pitchSum * framePeriod;
              if (a > 0.0f) {
                a -= q / 4.0f;
                extra = WrapPhase(turn);
              } else {
                a += q / 4.0f;
                extra = WrapPhase(-turn);
              }
              position = srcBin + a * regionWidth / pitchFactor;
            }
            break;
          case 4: {
            // g bends a toward u away from the centre; at u = 0.5, g equals u. Bins where g leaves
            // [-0.5, 0.5] are silenced. Bins 8 or more from the target also get a phase turn
            // proportional to g - u.
            const float g = a + (u - a) * 4.0f * u * u;
            if (g < -0.5f || g > 0.5f) {
              silenced = true;
              break;
            }
            position = srcBin + g * regionWidth / pitchFactor;
            if (std::fabs(k - tgt) >= 8.0f) {
              extra = WrapPhase((g - u) * kTwoPi * pitchSum * pitchFactor * framePeriod);
            }
            break;
          }
          default:
            break;
        }
        // A silenced bin keeps the phase it had.
        if (!silenced) {
          magnitude = position >= 0.0 && position <= n - 1 ? NPW::SplineInterpolate(refMagnitudes, n, position) + offset
                                                             : kSilent;
          if (guard && k < c && magnitude > level) magnitude = level;
          double phase = WrapPhase(NPW::InterpolatePhase(refPhases, n, position) + rho);
          if (extra != 0.0) phase = WrapPhase(extra + phase);
          outPhases[k] = static_cast<float>(phase);
        }
      }
      outMagnitudes[k] = magnitude;
      const float amplitude = NPW::DbToAmplitude(magnitude);
      const float re = amplitude * std::cos(outPhases[k]);
      const float im = amplitude * std::sin(outPhases[k]);
      // Below a pitchFactor of 1, a bin reached by several harmonics sums their contributions.
      // Otherwise each harmonic's write replaces the previous one, so the last harmonic to reach a
      // bin decides it.
      if (pitchFactor < 1.0f) {
        spectrumRe[static_cast<size_t>(k)] += re;
        spectrumIm[static_cast<size_t>(k)] += im;
      } else {
        spectrumRe[static_cast<size_t>(k)] = re;
        spectrumIm[static_cast<size_t>(k)] = im;
      }
    }
  }
}
