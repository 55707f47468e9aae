// Interpolation of two analysis frames: every component by a rule of its own (peaks paired by index
// with a 40 dB fade for one-sided peaks, phases on the circle, pitch and resonance centres in cents,
// curves through a landmark warp, blocks copied from one frame).

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/resonance.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Marker for a missing peak magnitude: it is never blended or faded, and it fills tail slots that
// neither frame covers.
constexpr float kNoPeak = CSMSFrame::kNoMagnitude;
// The drop, in dB, of a peak or envelope value held by only one frame, scaled so that the drop is
// 0 at that frame's own end of the blend and 40 dB at the other end.
constexpr float kFadeDb = 40.0f;
// The level that an unpaired resonance fades to, or fades in from, in BlendResonanceTable.
constexpr double kSilentResonanceDb = -100.0;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Request flags for Interpolate: bit 0x1 fades one-sided magnitudes instead of keeping them, and
// bit 0x2 takes the residual from the nearer frame instead of blending it.
constexpr uint8_t kFadeOneSided = 0x1;
constexpr uint8_t kNearestResidual = 0x2;

// Factor 0 gives a and factor 1 gives b; for example, Linear(2, 6, 0.25) = 3.
float Linear(float a, float b, float factor) { return a + (b - a) * factor; }

float CentsOf(double hz) {
  // Cents above 440 Hz, using log2 as ln divided by ln 2, so 880 Hz gives 1200 and 220 Hz gives
  // -1200. A non-positive frequency returns -FLT_MAX as a marker.
  return hz > 0.0 ? static_cast<float>(1200.0 * std::log(hz / 440.0) / 0.6931471805599) : -FLT_MAX;
}

// The working view of one side's peak or envelope array: its values when the frame holds them.
struct Side {
  // Points at the array's storage even when the side is not held, so readers must stay within
  // count.
  const float* values;
  // Zero whenever held is false, so a missing side counts as the shorter one in every tail rule.
  int32_t count;
  bool held;
};

Side PeakSide(const CSMSFrame& f, uint64_t bit, const FrameArray<float>& a) {
  // A side is held only when the frame's mask has the bit, it has at least one peak, and the
  // array's capacity covers peakCount.
  const bool held = (f.mask & bit) != 0 && a.capacity() >= f.peakCount && f.peakCount > 0;
  return {a.data(), held ? f.peakCount : 0, held};
}

Side EnvelopeSide(const CSMSFrame& f, uint64_t bit, const FrameArray<float>& a) {
  const bool held = (f.mask & bit) != 0 && a.capacity() >= f.envelopeCount && f.envelopeCount > 0;
  return {a.data(), held ? f.envelopeCount : 0, held};
}

// A curve set up as a point array of real values with linear interpolation over [0, maximum].
void SetupWarpCurve(CEnvelope& curve, float maximum) {
  // The range runs from 0 to maximum: Interpolate passes 100 for the landmark warp and 1 for the
  // warp in normalised frequency.
  curve.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, maximum, 0.0f, 2, 0, 0);
}

// The grid step of a uniformly spaced curve: the position of its second point; 1 for a sampled curve
// of at least two samples; 0 for fewer than two points.
double GridStep(const CEnvelope& curve) {
  // Returns 1 for a sampled curve and the second point's position for a point curve, so two curves
  // are on the same grid only when these values match and are positive.
  if (curve.GetStorage() == tkz::kEnvelopeSamples) return curve.GetSampleCount() >= 2 ? 1.0 : 0.0;
  return curve.IsPointCurve() && curve.GetPointCount() >= 2 ? curve.PointAt(1).position : 0.0;
}

// Blends the resonances of two tables into the output's: paired ones in cents / dB / Hz, the unpaired
// tail of the longer table fading to -100 dB.
void BlendResonanceTable(CResonance* const* a, int32_t countA, CResonance* const* b, int32_t countB,
                         CResonance** out, int32_t outCount, int slots, float factor, bool centresInCents,
                         bool aHolds, bool bHolds) {
  // Resonances pair by index only when both tables hold. Otherwise nothing pairs, and the holding
  // table supplies every output slot through the fade loop below.
  const int32_t paired = aHolds && bHolds ? std::min(countA, countB) : 0;
  for (int32_t i = 0; i < paired && i < slots; ++i) {
    // A missing input or output resonance leaves that output slot as it was.
    if (a[i] == nullptr || b[i] == nullptr || out[i] == nullptr) continue;
    if (centresInCents) {
      // The centre is blended in cents, so 440 Hz and 880 Hz at factor 0.5 give 600 cents, about
      // 622 Hz, not 660 Hz. Amplitude and bandwidth are blended linearly.
      const float c = (CentsOf(b[i]->centre) - CentsOf(a[i]->centre)) * factor + CentsOf(a[i]->centre);
      out[i]->Set(CentsToHz(c), Linear(static_cast<float>(a[i]->amplitude), static_cast<float>(b[i]->amplitude), factor),
                  Linear(static_cast<float>(a[i]->bandwidth), static_cast<float>(b[i]->bandwidth), factor));
    } else {
      // Without cents, the resonance's own Interpolate does the pairing blend.
      a[i]->Interpolate(b[i], out[i], factor);
    }
  }
  // A is the longer side only if it holds and B either does not hold or is strictly shorter; a tie
  // between two holders picks B.
  const bool fromA = aHolds && (!bHolds || countA > countB);
  CResonance* const* longer = fromA ? a : b;
  const int32_t longerCount = fromA ? countA : countB;
  // The tail is bounded by the output count, the longer table and the slot count, so output
  // entries past the layout count are never touched.
  for (int32_t i = paired; i < outCount && i < longerCount && i < slots; ++i) {
    if (longer[i] == nullptr) continue;
    // A missing output resonance is created here. If the allocation fails, the slot is skipped.
    if (out[i] == nullptr) out[i] = new (std::nothrow) CResonance();
    if (out[i] == nullptr) continue;
    const double level = longer[i]->amplitude;
    // A's tail fades out and B's fades in. For a level of -20 dB at factor 0.25, A's entry gives
    // -40 dB and B's gives -80 dB.
    const double faded = fromA ? level + (kSilentResonanceDb - level) * factor
                               : (level - kSilentResonanceDb) * factor + kSilentResonanceDb;
    // Only the level changes; the centre and bandwidth come unchanged from the longer table.
    out[i]->Set(longer[i]->centre, faded, longer[i]->bandwidth);
  }
}

}  // namespace

// Blends this frame (A, factor 0) with other (B, factor 1) into out. Every step is gated by the
// request bits held by either frame and by what the output holds, and the result is always 0, even
// when out aliases an input and nothing is written.
int CSMSFrame::Interpolate(const CSMSFrame& other, CSMSFrame* out, uint64_t request, float factor, uint8_t flags,
                           int32_t sampleRate, float residualStretch) const {
  if (out == nullptr || out == this || out == &other) return 0;
  const CSMSFrame& a = *this;
  const CSMSFrame& b = other;
  // A component is blended or copied only when it is both requested and held by at least one
  // frame.
  const uint64_t em = request & (a.mask | b.mask);
  const bool fade = (flags & kFadeOneSided) != 0;
  const bool nearestResidual = (flags & kNearestResidual) != 0;
  // Decides every nearer-frame choice; a factor of exactly 0.5 counts as nearer to B.
  const bool nearerIsB = factor >= 0.5f;

  // ---- 1. layout
  FrameLayout layout;
  layout.mask = em;
  // The residual-envelope flag follows A alone, and only when envelope arrays are requested.
  if ((a.mask & ResidualEnvelopeFlag) && (em & EnvelopeArrays)) layout.mask |= ResidualEnvelopeFlag;
  if (em & Peaks) layout.peaks = std::max(a.peakCount, b.peakCount);
  if (em & EnvelopeArrays) layout.envelopePoints = std::max(a.envelopeCount, b.envelopeCount);
  // With the nearest-residual flag, the output is sized to the nearer frame's residual; otherwise
  // it gets the longer of the two.
  layout.residualSamples = nearestResidual ? (nearerIsB ? b.residualCount : a.residualCount)
                                           : std::max(a.residualCount, b.residualCount);
  layout.vqLabels = std::max(a.vqLabelCount, b.vqLabelCount);
  layout.valueListA = std::max(a.valueListACount, b.valueListACount);
  layout.valuePairList = std::max(a.valuePairCount, b.valuePairCount);
  layout.valueListB = std::max(a.valueListBCount, b.valueListBCount);
  for (int s = 0; s < kEpRSets; ++s) {
    // The larger count when both frames hold the bit, the holder's count when one does, and 0 when
    // neither does or the bit is not requested.
    auto count = [&](uint64_t bit, int32_t ca, int32_t cb) -> int32_t {
      if (!(em & bit)) return 0;
      const bool ha = (a.mask & bit) != 0;
      const bool hb = (b.mask & bit) != 0;
      return ha && hb ? std::max(ca, cb) : ha ? ca : hb ? cb : 0;
    };
    layout.resonanceLists[s] = count(kResonanceListBits[s], a.sets[s].listCount, b.sets[s].listCount);
    layout.epRResonances[s] = count(kEpRBits[s], a.sets[s].epRCount, b.sets[s].epRCount);
  }
  // Each step below writes a component only when the output reports holding it, so a component
  // left out of the layout is skipped.
  out->Allocate(layout, 0);
  // The output holds exactly the larger count: no stale values of an earlier, longer frame remain.
  if ((em & Peaks) && out->Has(Peaks)) out->peakCount = layout.peaks;
  if ((em & EnvelopeArrays) && out->Has(EnvelopeArrays)) out->envelopeCount = layout.envelopePoints;
  // For example, times 1.00 s and 1.02 s at factor 0.5 give 1.01 s.
  out->time = a.time + (b.time - a.time) * static_cast<double>(factor);

  // ---- 2. peak frequencies
  if ((em & PeakFrequencies) && out->Has(PeakFrequencies)) {
    const Side sa = PeakSide(a, PeakFrequencies, a.peakFrequencies);
    const Side sb = PeakSide(b, PeakFrequencies, b.peakFrequencies);
    float* o = out->peakFrequencies.data();
    const int32_t n = out->peakCount;
    // Non-positive frequencies mark absent peaks and are handled separately from real ones.
    const int32_t paired = sa.held && sb.held ? std::min(sa.count, sb.count) : 0;
    for (int32_t i = 0; i < paired; ++i) {
      const float x = sa.values[i];
      const float y = sb.values[i];
      // A peak present on one side is kept until the midpoint and then becomes 0. For x = 220 and
      // y = 0, factor 0.4 gives 220 and 0.6 gives 0; at exactly 0.5 either one-sided peak gives 0.
      if (x > 0.0f && y > 0.0f) {
        o[i] = Linear(x, y, factor);
      } else if (x > 0.0f) {
        o[i] = factor < 0.5f ? x : 0.0f;
      } else {
        o[i] = factor > 0.5f ? y : 0.0f;
      }
    }
    // Peaks past the pairing come from the longer side (A on a tie) and are copied unchanged;
    // slots beyond both sides are 0.
    const Side& longer = sa.count >= sb.count ? sa : sb;
    for (int32_t i = paired; i < n; ++i) o[i] = i < longer.count ? longer.values[i] : 0.0f;
  }

  // ---- 3. peak magnitudes
  if ((em & PeakMagnitudes) && out->Has(PeakMagnitudes)) {
    const Side sa = PeakSide(a, PeakMagnitudes, a.peakMagnitudes);
    const Side sb = PeakSide(b, PeakMagnitudes, b.peakMagnitudes);
    float* o = out->peakMagnitudes.data();
    const int32_t n = out->peakCount;
    const int32_t paired = sa.held && sb.held ? std::min(sa.count, sb.count) : 0;
    // For example, a peak of -30 dB held only by A becomes -40 dB at factor 0.25. A peak held only
    // by B drops by 40·(1-factor), so it is at full level at factor 1.
    auto fadeA = [factor](float v) { return v != kNoPeak ? v - kFadeDb * factor : kNoPeak; };
    auto fadeB = [factor](float v) { return v != kNoPeak ? v - kFadeDb * (1.0f - factor) : kNoPeak; };
    for (int32_t i = 0; i < paired; ++i) {
      const float x = sa.values[i];
      const float y = sb.values[i];
      if (fade) {
        if (x != kNoPeak && y != kNoPeak) {
          o[i] = Linear(x, y, factor);
        } else if (x != kNoPeak) {
          o[i] = fadeA(x);
        } else {
          o[i] = fadeB(y);
        }
      } else {
        // Without fading, a one-sided magnitude is kept as it is; when both are missing the result
        // is kNoPeak.
        o[i] = x != kNoPeak && y != kNoPeak ? Linear(x, y, factor) : (x == kNoPeak ? y : x);
      }
    }
    // The tail follows the same fade rule as the one-sided pairs. Slots beyond both sides hold
    // kNoPeak rather than 0.
    const bool aLonger = sa.count >= sb.count;
    const Side& longer = aLonger ? sa : sb;
    for (int32_t i = paired; i < n; ++i) {
      if (i >= longer.count) {
        o[i] = kNoPeak;
      } else if (fade) {
        o[i] = aLonger ? fadeA(longer.values[i]) : fadeB(longer.values[i]);
      } else {
        o[i] = longer.values[i];
      }
    }
  }

  // ---- 4. peak phases
  if ((em & PeakPhases) && out->Has(PeakPhases)) {
    const Side sa = PeakSide(a, PeakPhases, a.peakPhases);
    const Side sb = PeakSide(b, PeakPhases, b.peakPhases);
    float* o = out->peakPhases.data();
    const int32_t n = out->peakCount;
    const int32_t paired = sa.held && sb.held ? std::min(sa.count, sb.count) : 0;
    // The first peak keeps the earlier of the two phases instead of a blend.
    if (paired > 0) o[0] = std::min(sa.values[0], sb.values[0]);
    for (int32_t i = 1; i < paired; ++i) {
      const float x = sa.values[i];
      const float y = sb.values[i];
      // Blends along the shorter arc. For x = 6.0 and y = 0.2, d = -5.8, so the target becomes y +
      // 2π ≈ 6.483, and factor 0.5 gives ≈ 6.242.
      const float d = y - x;
      double r;
      if (d >= 0.0f && d < kPi) {
        r = x + d * factor;
      } else if (d >= kPi) {
        r = x + (y - kTwoPi - x) * factor;
      } else if (d < -kPi) {
        r = x + (y + kTwoPi - x) * factor;
      } else {
        r = x + d * factor;
      }
      // A single 2π correction: x = 0.2 and y = 6.0 at factor 0.5 give ≈ -0.042, which becomes ≈
      // 6.242.
      if (r < 0.0) {
        r += kTwoPi;
      } else if (r >= kTwoPi) {
        r -= kTwoPi;
      }
      o[i] = static_cast<float>(r);
    }
    const Side& longer = sa.count >= sb.count ? sa : sb;
    // Phases past the pairing are copied unchanged from the longer side (A on a tie), not blended.
    for (int32_t i = paired; i < n; ++i) o[i] = i < longer.count ? longer.values[i] : 0.0f;
  }

  // ---- 5. envelope magnitudes
  if ((em & EnvelopeMagnitudes) && out->Has(EnvelopeMagnitudes)) {
    const Side sa = EnvelopeSide(a, EnvelopeMagnitudes, a.envelopeMagnitudes);
    const Side sb = EnvelopeSide(b, EnvelopeMagnitudes, b.envelopeMagnitudes);
    float* o = out->envelopeMagnitudes.data();
    const int32_t n = out->envelopeCount;
    const int32_t paired = sa.held && sb.held ? std::min(sa.count, sb.count) : 0;
    // Unlike peak magnitudes, envelope values have no absent marker, so every paired value is
    // blended linearly.
    for (int32_t i = 0; i < paired; ++i) o[i] = Linear(sa.values[i], sb.values[i], factor);
    const bool aLonger = sa.count >= sb.count;
    const Side& longer = aLonger ? sa : sb;
    for (int32_t i = paired; i < n; ++i) {
      if (i >= longer.count) {
        o[i] = 0.0f;
      } else if (fade) {
        // Tail values beyond the longer side are 0.0 rather than kNoPeak.
        o[i] = aLonger ? longer.values[i] - kFadeDb * factor : longer.values[i] - kFadeDb * (1.0f - factor);
      } else {
        o[i] = longer.values[i];
      }
    }
  }

  // ---- 6. envelope phases
  if ((em & EnvelopePhases) && out->Has(EnvelopePhases)) {
    const Side sa = EnvelopeSide(a, EnvelopePhases, a.envelopePhases);
    const Side sb = EnvelopeSide(b, EnvelopePhases, b.envelopePhases);
    float* o = out->envelopePhases.data();
    const int32_t n = out->envelopeCount;
    // Taken from the frames' envelope counts, not from the held counts.
    const int32_t smaller = std::min(a.envelopeCount, b.envelopeCount);
    // Phases are chosen, not blended. For counts of 10 (A) and 6 (B) at factor 0.7, indices 0–5
    // come from B and indices 6–9 from A.
    if (sa.held && sb.held) {
      const Side& nearer = nearerIsB ? sb : sa;
      const Side& longer = sa.count >= sb.count ? sa : sb;
      for (int32_t i = 0; i < n; ++i) {
        o[i] = i < smaller && i < nearer.count ? nearer.values[i] : (i < longer.count ? longer.values[i] : 0.0f);
      }
    } else {
      const Side& holder = sa.held ? sa : sb;
      // One-sided phases survive only when the holder is the nearer frame. Otherwise the output's
      // phase array is released and its bit is cleared, so the output holds no envelope phases.
      const bool keep = sa.held ? !nearerIsB : nearerIsB;
      if (keep) {
        for (int32_t i = 0; i < n; ++i) o[i] = i < smaller && i < holder.count ? holder.values[i] : 0.0f;
      } else {
        out->envelopePhases.Release();
        out->mask &= ~EnvelopePhases;
      }
    }
  }

  // ---- 7. residual
  if ((em & Residual) && out->Has(Residual) && out->residualCount > 0) {
    const bool ha = (a.mask & Residual) && a.residualCount > 0 && a.residual.capacity() >= a.residualCount;
    const bool hb = (b.mask & Residual) && b.residualCount > 0 && b.residual.capacity() >= b.residualCount;
    // The nearer frame's samples are copied, zero-padded up to the output count.
    if (nearestResidual) {
      const CSMSFrame& source = nearerIsB ? b : a;
      const bool held = nearerIsB ? hb : ha;
      const int32_t n = std::min(out->residualCount, held ? source.residualCount : 0);
      for (int32_t i = 0; i < out->residualCount; ++i) out->residual[i] = i < n ? source.residual[i] : 0;
      // Resamples to n / residualStretch samples. For n = 100, a stretch of 0.5 gives 200 samples
      // by linear interpolation, and a stretch of 2 gives 50 samples taking every second one; a
      // stretch of 1 or a non-positive one keeps n samples.
      if (residualStretch != 1.0f && residualStretch > 0.0f && n > 0) {
        const double wanted = static_cast<double>(n) / residualStretch;
        // A count that would not fit in int32 leaves the copied samples unstretched.
        if (wanted < 2147483647.0) {
          const int32_t stretched = static_cast<int32_t>(static_cast<float>(n) / residualStretch);
          FrameArray<int16_t> copy;
          copy.Replace(stretched);
          for (int32_t k = 0; k < stretched; ++k) {
            if (residualStretch < 1.0f) {
              const int32_t i = static_cast<int32_t>(static_cast<float>(k) * residualStretch);
              // The next index is clamped to the last sample, so the end repeats the final sample
              // instead of reading past n.
              const int32_t j = i + 1 < n ? i + 1 : i;
              const int32_t at = std::min(i, n - 1);
              const float s = out->residual[at] + (out->residual[std::min(j, n - 1)] - out->residual[at]) *
                                                      (static_cast<float>(k) * residualStretch - i);
              copy[k] = static_cast<int16_t>(s);
            } else {
              const int32_t i = static_cast<int32_t>(static_cast<float>(k) * residualStretch);
              copy[k] = out->residual[std::min(i, n - 1)];
            }
          }
          // The output array is resized to the new count and filled from the temporary copy;
          // residualCount then follows.
          out->residual.Replace(stretched);
          out->residual.CopyFrom(copy, stretched);
          out->residualCount = stretched;
        }
      }
    } else if (ha && hb) {
      // Common samples are blended. In the tail, A's samples are scaled by 1-factor and B's by
      // factor, so at factor 0.25 A's tail keeps 75% of its value.
      const int32_t paired = std::min(a.residualCount, b.residualCount);
      for (int32_t i = 0; i < paired && i < out->residualCount; ++i) {
        out->residual[i] = static_cast<int16_t>(Linear(a.residual[i], b.residual[i], factor));
      }
      const bool aLonger = a.residualCount > b.residualCount;
      for (int32_t i = paired; i < out->residualCount; ++i) {
        out->residual[i] = aLonger ? static_cast<int16_t>(a.residual[i] * (1.0 - factor))
                                   : (i < b.residualCount ? static_cast<int16_t>(b.residual[i] * factor) : 0);
      }
    } else if (ha) {
      // A alone fades out linearly: at factor 0.5, every sample is halved.
      for (int32_t i = 0; i < out->residualCount; ++i) {
        out->residual[i] = i < a.residualCount ? static_cast<int16_t>(a.residual[i] * (1.0 - factor)) : 0;
      }
    } else if (hb) {
      for (int32_t i = 0; i < out->residualCount; ++i) {
        out->residual[i] = i < b.residualCount ? static_cast<int16_t>(b.residual[i] * factor) : 0;
      }
    } else {
      // When the residual is requested but neither frame holds usable samples, the output ends
      // with no samples.
      out->residualCount = 0;
    }
  }

  // ---- 8. peak envelope curve (through the landmark warp when both frames have landmarks)
  if ((em & PeakEnvelopeCurve) && out->peakEnvelopeCurve != nullptr) {
    const CEnvelope* ca = (a.mask & PeakEnvelopeCurve) ? a.peakEnvelopeCurve : nullptr;
    const CEnvelope* cb = (b.mask & PeakEnvelopeCurve) ? b.peakEnvelopeCurve : nullptr;
    if (ca != nullptr && cb != nullptr) {
      // The warp needs two point curves of more than two landmarks each, because the first and
      // last points are fixed endpoints.
      const bool landmarks = a.Has(LandmarkCurve) && b.Has(LandmarkCurve) && a.landmarkCurve && b.landmarkCurve &&
                             a.landmarkCurve->IsPointCurve() && b.landmarkCurve->IsPointCurve() &&
                             a.landmarkCurve->GetPointCount() > 2 && b.landmarkCurve->GetPointCount() > 2;
      if (landmarks) {
        // The warp maps A's landmark positions to B's, starting from the identity points 0→0 and
        // 1→1.
        CEnvelope warp;
        SetupWarpCurve(warp, 100.0f);
        warp.SetValue(0.0, 0.0f);
        warp.SetValue(1.0, 1.0f);
        // The output's landmark curve is reset or created with endpoints at positions 0 and 1. If
        // creation fails, the warp is still applied, but no landmark curve is written.
        if (out->landmarkCurve != nullptr) {
          out->landmarkCurve->Reset();
        } else {
          out->landmarkCurve = new (std::nothrow) CEnvelope();
          if (out->landmarkCurve != nullptr) SetupWarpCurve(*out->landmarkCurve, 100.0f);
        }
        if (out->landmarkCurve != nullptr) {
          out->landmarkCurve->SetValue(0.0, 0.0f);
          out->landmarkCurve->SetValue(1.0, 0.0f);
        }
        // Only interior points of the shorter landmark list are paired, by index.
        const int32_t n = std::min(a.landmarkCurve->GetPointCount(), b.landmarkCurve->GetPointCount());
        for (int32_t i = 1; i <= n - 2; ++i) {
          const float xa = static_cast<float>(a.landmarkCurve->PointAt(i).position);
          const float ya = a.landmarkCurve->PointAt(i).value;
          const float xb = static_cast<float>(b.landmarkCurve->PointAt(i).position);
          warp.SetValue(xa, xb);
          // Position is blended but the value comes from A; for example, xa = 0.2 and xb = 0.3 at
          // factor 0.5 give position 0.25 with A's value.
          if (out->landmarkCurve != nullptr) out->landmarkCurve->SetValue(xa + (xb - xa) * factor, ya);
        }
        ca->InterpolateWarped(*cb, *out->peakEnvelopeCurve, 1.0f - factor, factor, &warp, 0.0);
        // The landmark bit is set on the output only when it actually has a landmark curve.
        if (out->landmarkCurve != nullptr) out->mask |= LandmarkCurve;
      } else {
        ca->Interpolate(*cb, *out->peakEnvelopeCurve, factor, nullptr);
      }
    } else if (ca != nullptr || cb != nullptr) {
      (ca != nullptr ? ca : cb)->CopyTo(*out->peakEnvelopeCurve);
    }
  }

  // ---- 9. envelope curve
  if ((em & EnvelopeCurve) && out->envelopeCurve != nullptr) {
    const CEnvelope* ca = (a.mask & EnvelopeCurve) ? a.envelopeCurve : nullptr;
    const CEnvelope* cb = (b.mask & EnvelopeCurve) ? b.envelopeCurve : nullptr;
    if (ca != nullptr && cb != nullptr) {
      // Both held: blended. One held: copied from the holder. Neither: the output curve is
      // untouched.
      ca->Interpolate(*cb, *out->envelopeCurve, factor, nullptr);
    } else if (ca != nullptr || cb != nullptr) {
      (ca != nullptr ? ca : cb)->CopyTo(*out->envelopeCurve);
    }
  }

  // ---- 10. pitch, in A's unit when both frames hold one
  if (em & Pitch) {
    const bool ha = a.Has(Pitch);
    const bool hb = b.Has(Pitch);
    if (ha && hb) {
      const bool aCents = a.Has(PitchInCents);
      float result;
      // B's pitch is read in A's unit. Cents are blended linearly, and a missing side (-FLT_MAX)
      // takes the other side's value.
      if (aCents) {
        const float pa = a.pitch;
        const float pb = b.GetPitchCents();
        result = pa > -FLT_MAX && pb > -FLT_MAX ? Linear(pa, pb, factor) : (pa > -FLT_MAX ? pa : pb);
      } else {
        const float pa = a.pitch;
        const float pb = b.GetPitchHz();
        if (pa > 0.0f && pb > 0.0f) {
          // Hz values are blended in cents, so 220 Hz and 440 Hz at factor 0.5 give about 311 Hz;
          // a non-positive pitch counts as missing.
          result = CentsToHz(Linear(HzToCents(pa), HzToCents(pb), factor));
        } else {
          result = pa > 0.0f ? pa : pb;
        }
      }
      out->pitch = result;
      // The output's unit flag is copied from A, matching the unit the result was computed in.
      out->mask = (out->mask & ~PitchInCents) | (a.mask & PitchInCents);
    } else {
      // With one holder, its pitch and unit flag are copied as they are.
      const CSMSFrame& source = ha ? a : b;
      out->pitch = source.pitch;
      out->mask = (out->mask & ~PitchInCents) | (source.mask & PitchInCents);
    }
  }

  // ---- 11. single values
  auto single = [&](uint64_t bit, float CSMSFrame::*member, bool extra) {
    if (!(em & bit)) return;
    const bool ha = a.Has(bit);
    const bool hb = b.Has(bit);
    if (ha && hb) {
      const float x = a.*member;
      const float y = b.*member;
      if (!extra || (x > 0.0f && y > 0.0f)) {
        out->*member = Linear(x, y, factor);
      } else {
        out->*member = a.pitch > 0.0f ? x : y;
      }
    } else {
      out->*member = ha ? a.*member : b.*member;
    }
  };
  single(ExtraValue, &CSMSFrame::extraValue, true);
  single(PeakMagnitudeOffset, &CSMSFrame::peakMagnitudeOffset, false);
  single(EnvelopeMagnitudeOffset, &CSMSFrame::envelopeMagnitudeOffset, false);
  single(ResidualScale, &CSMSFrame::residualScale, false);

  // ---- 12. feature block
  if ((em & FeatureBlock) && out->featureBlock) {
    const FeatureBlockRecord* fa = a.Has(FeatureBlock) ? a.featureBlock.get() : nullptr;
    const FeatureBlockRecord* fb = b.Has(FeatureBlock) ? b.featureBlock.get() : nullptr;
    if (fa != nullptr && fb != nullptr) {
      // Only sub-bits held by both frames are kept. Every word but the last is blended, and the
      // last word is not written.
      out->featureBlock->subMask = fa->subMask & fb->subMask;
      for (int w = 0; w < FeatureBlockRecord::kWords - 1; ++w) {
        out->featureBlock->values[w] = Linear(fa->values[w], fb->values[w], factor);
      }
    } else if (fa != nullptr || fb != nullptr) {
      *out->featureBlock = fa != nullptr ? *fa : *fb;
    }
  }

  // ---- 13. components copied whole from A when it holds them, else from B
  auto source = [&](uint64_t bit) -> const CSMSFrame& { return a.Has(bit) ? a : b; };
  // Each whole-copy component is taken from A when A holds its bit, and from B otherwise.
  if ((em & Block52) && out->block52 && source(Block52).block52) *out->block52 = *source(Block52).block52;
  if ((em & RangeCurve) && out->rangeCurve && source(RangeCurve).rangeCurve) {
    source(RangeCurve).rangeCurve->CopyTo(*out->rangeCurve);
  }
  // The three model blocks are copied together from the same source frame.
  if ((em & ModelBlocks) && out->modelBlockA && source(ModelBlocks).modelBlockA) {
    const CSMSFrame& s = source(ModelBlocks);
    *out->modelBlockA = *s.modelBlockA;
    *out->modelBlockB = *s.modelBlockB;
    *out->modelBlockC = *s.modelBlockC;
  }
  if ((em & FeatureClasses) && out->featureClasses && source(FeatureClasses).featureClasses) {
    *out->featureClasses = *source(FeatureClasses).featureClasses;
  }
  // Window type and length are copied rather than blended, because they describe the analysis
  // rather than the sound.
  if (em & WindowType) out->windowType = source(WindowType).windowType;
  if (em & WindowLength) out->windowLength = source(WindowLength).windowLength;
  // Fills exactly toCount values, zero-padding past the source's count and dropping any extra
  // source values.
  auto copyList = [](const FrameArray<float>& from, int32_t fromCount, FrameArray<float>& to, int32_t toCount) {
    for (int32_t i = 0; i < toCount; ++i) to[i] = i < fromCount ? from[i] : 0.0f;
  };
  // Written only when the output array's capacity covers its count.
  if ((em & ValueListA) && out->valueListA.capacity() >= out->valueListACount) {
    const CSMSFrame& s = source(ValueListA);
    copyList(s.valueListA, s.valueListACount, out->valueListA, out->valueListACount);
  }
  if ((em & ValueListB) && out->valueListB.capacity() >= out->valueListBCount) {
    const CSMSFrame& s = source(ValueListB);
    copyList(s.valueListB, s.valueListBCount, out->valueListB, out->valueListBCount);
  }
  if ((em & ValuePairList) && out->valuePairFirst.capacity() >= out->valuePairCount &&
      out->valuePairSecond.capacity() >= out->valuePairCount) {
    const CSMSFrame& s = source(ValuePairList);
    copyList(s.valuePairFirst, s.valuePairCount, out->valuePairFirst, out->valuePairCount);
    copyList(s.valuePairSecond, s.valuePairCount, out->valuePairSecond, out->valuePairCount);
    // The pair block and both scalar values come from the same source frame as the two lists.
    if (s.valuePairBlock && out->valuePairBlock) *out->valuePairBlock = *s.valuePairBlock;
    out->valuePairValue1 = s.valuePairValue1;
    out->valuePairValue2 = s.valuePairValue2;
  }

  // ---- 14. EpR sets
  for (int s = 0; s < kEpRSets; ++s) {
    const EpRSet& sa = a.sets[s];
    const EpRSet& sb = b.sets[s];
    EpRSet& so = out->sets[s];
    const uint64_t listBit = kResonanceListBits[s];
    if ((em & listBit) && out->Has(listBit)) {
      // Resonance list centres are blended in cents; the list count is clamped to the slot count.
      BlendResonanceTable(sa.list, sa.listCount, sb.list, sb.listCount, so.list, layout.resonanceLists[s],
                          EpRSet::kListSlots, factor, true, a.Has(listBit), b.Has(listBit));
      so.listCount = std::min(layout.resonanceLists[s], EpRSet::kListSlots);
    }
    const uint64_t epRBit = kEpRBits[s];
    if (em & epRBit) {
      const bool ha = a.Has(epRBit);
      const bool hb = b.Has(epRBit);
      if (ha && hb) {
        // Gain, slope depth and slope are blended when both frames hold the set, and copied from
        // the holder otherwise.
        so.gain = Linear(sa.gain, sb.gain, factor);
        so.slopeDepth = Linear(sa.slopeDepth, sb.slopeDepth, factor);
        so.slope = Linear(sa.slope, sb.slope, factor);
      } else {
        const EpRSet& from = ha ? sa : sb;
        so.gain = from.gain;
        so.slopeDepth = from.slopeDepth;
        so.slope = from.slope;
      }
      // EpR resonances blend through CResonance::Interpolate, not in cents, and their count is
      // clamped to the slot count.
      BlendResonanceTable(sa.epR, sa.epRCount, sb.epR, sb.epRCount, so.epR, layout.epRResonances[s],
                          EpRSet::kEpRSlots, factor, false, ha, hb);
      so.epRCount = std::min(layout.epRResonances[s], EpRSet::kEpRSlots);
    }
    const uint64_t envelopeBit = kEpRResidualEnvelopeBits[s];
    // Written only into a residual envelope that the output set already has.
    if ((em & envelopeBit) && so.residualEnvelope != nullptr) {
      const CEnvelope* ea = a.Has(envelopeBit) ? sa.residualEnvelope : nullptr;
      const CEnvelope* eb = b.Has(envelopeBit) ? sb.residualEnvelope : nullptr;
      if (ea == nullptr || eb == nullptr) {
        if (ea != nullptr || eb != nullptr) (ea != nullptr ? ea : eb)->CopyTo(*so.residualEnvelope);
      } else if (!(a.Has(listBit) && b.Has(listBit) && sa.listCount > 0 && sb.listCount > 0)) {
        ea->Interpolate(*eb, *so.residualEnvelope, factor, nullptr);
      } else {
        // The warp works in normalised frequency and maps each of A's resonance centres to B's
        // paired one. At 44100 Hz, the Nyquist frequency is 22050 Hz, so an A centre at 1102.5 Hz
        // (0.05) maps to a B centre at 2205 Hz (0.1).
        CEnvelope warp;
        SetupWarpCurve(warp, 1.0f);
        warp.SetValue(0.0, 0.0f);
        warp.SetValue(1.0, 1.0f);
        const float nyquist = static_cast<float>(sampleRate * 0.5);
        const int32_t paired = std::min(std::min(sa.listCount, sb.listCount), EpRSet::kListSlots);
        for (int32_t i = 0; i < paired; ++i) {
          // Null resonances are skipped, and so is a non-positive or NaN Nyquist, which would
          // otherwise divide by zero.
          if (sa.list[i] == nullptr || sb.list[i] == nullptr || !(nyquist > 0.0f)) continue;
          warp.SetValue(sa.list[i]->centre / nyquist, static_cast<float>(sb.list[i]->centre / nyquist));
        }
        const double stepA = GridStep(*ea);
        const double stepB = GridStep(*eb);
        // Counts as a common grid only when both curves are uniform with the same positive step.
        const bool grid = ea->GetUniform() && eb->GetUniform() && stepA == stepB && stepA > 0.0;
        if (grid) {
          // Same storage on a common grid: a cross-fade on A's grid (sampled curves stay as set up).
          if (ea->GetStorage() == eb->GetStorage() && ea->IsPointCurve()) {
            // The cross-fade weights are 1-factor for A and factor for B, matching the non-grid
            // path.
            ea->InterpolateWarpedUniform(*eb, *so.residualEnvelope, 1.0f - factor, factor, &warp);
          }
        } else {
          // Off a common grid, the curves are blended through the same warp with the same weights.
          ea->InterpolateWarped(*eb, *so.residualEnvelope, 1.0f - factor, factor, &warp, 0.0);
        }
      }
    }
  }

  // ---- 15. landmark curve
  if (a.Has(LandmarkCurve) && b.Has(LandmarkCurve) && out->Has(LandmarkCurve) && a.landmarkCurve &&
      b.landmarkCurve && out->landmarkCurve) {
    a.landmarkCurve->Interpolate(*b.landmarkCurve, *out->landmarkCurve, factor, nullptr);
  }
  // Every path ends here with 0; callers cannot tell a skipped blend from a done one.
  return 0;
}

}  // namespace NPW
