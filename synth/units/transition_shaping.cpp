// Shaping the frames around a join between two units: the pitch, harmonic ratios and EpR model of
// voiced frames are pulled toward the other unit's join frame, the level of unvoiced fricative and
// whispered joins ramps from the quieter unit, and the harmonics' phases take over the phase
// difference between the units. The influence falls linearly with the distance from the join and
// changes sign across it.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/curves/envelope.h"
#include "sms/frame.h"
#include "sms/frame_layout.h"
#include "sms/resonance.h"
#include "synth/units/unit_frame_reader.h"
#include "synth/units/unit_transition.h"
#include "voicedb/phonetic_dictionary.h"
#include "voicedb/singer_database.h"

namespace TKZ5 {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// A frame counts as pitched only when it exists, its pitch bit is set and its pitch is above
// -FLT_MAX. The blend reader writes -FLT_MAX to mark a pitch that is unset.
bool Pitched(const CSMSFrame* frame) {
  return frame != nullptr && (frame->mask & FrameBits::kPitch) != 0 && frame->pitch > -FLT_MAX;
}

// The count is zero without the resonance-list bit. Otherwise it is clamped into
// 0..kResonanceSlots, so loops bounded by it stay inside the slot array.
int32_t ResonanceCount(const CSMSFrame& frame) {
  return (frame.mask & FrameBits::kResonanceList) != 0 ? std::clamp(frame.resonanceCount, 0, CSMSFrame::kResonanceSlots)
                                                       : 0;
}

// The count is zero without the peak-frequency bit, and a negative stored count reads as 0.
int32_t PeakCount(const CSMSFrame& frame) {
  return (frame.mask & FrameBits::kPeakFrequencies) != 0 ? std::max(frame.peakCount, 0) : 0;
}

// This is a linear search of the group's member indexes. A null group or a negative phoneme is
// never a vowel.
bool IsVowel(const PhoneticGroup* vowels, int32_t phoneme) {
  return vowels != nullptr && phoneme >= 0 &&
         std::find(vowels->memberIndexes.begin(), vowels->memberIndexes.end(), phoneme) != vowels->memberIndexes.end();
}

// The frame's pitch in the frame's own unit (cents with the cents flag, else Hz) of another frame.
float PitchInUnitOf(const CSMSFrame& frame, const CSMSFrame& other) {
  // The unit is chosen by the frame's own cents flag, so the difference of two other frames'
  // pitches can be added straight to frame.pitch.
  return (frame.mask & FrameBits::kPitchInCents) != 0 ? FramePitchInCents(other) : FramePitchInHz(other);
}

// std::fmod keeps the sign of its first argument, so a negative remainder is shifted up one turn.
// The result lies in [0, 2pi); for example, -1.0 becomes 5.283.
double WrapTurn(double phase) {
  phase = std::fmod(phase, kTwoPi);
  return phase < 0.0 ? phase + kTwoPi : phase;
}

// b brought within pi of a by one whole turn.
double Near(double a, double b) {
  // Only one turn is added or removed. For example, with a = 0.1 and b = 6.2 the gap is over pi,
  // so the result is 6.2 - 2pi, about -0.083.
  if (b - a > kPi) return b - kTwoPi;
  if (a - b > kPi) return b + kTwoPi;
  return b;
}

// A missing curve reads as phase 0 at every position.
double CurvePhase(const CEnvelope* curve, double position) {
  return curve != nullptr ? WrapTurn(curve->GetValue(position)) : 0.0;
}

// Moves a resonance toward another by weight e.
void MoveResonance(CResonance& r, const CResonance& toward, float e) {
  // Frequency, amplitude and bandwidth are each interpolated linearly. e = 0 keeps r unchanged,
  // and e = 1 takes the values of toward.
  r.Set(r.frequency + (toward.frequency - r.frequency) * e, r.amplitude + (toward.amplitude - r.amplitude) * e,
        r.bandwidth + (toward.bandwidth - r.bandwidth) * e);
}

// A frame without a fourth envelope leaves the held curve as it was. Otherwise the curve is
// allocated on first use and then overwritten with a copy.
void CopyPhaseCurve(const CSMSFrame& frame, std::unique_ptr<CEnvelope>& curve) {
  if ((frame.mask & FrameBits::kFourthEnvelope) == 0 || frame.fourthEnvelope == nullptr) return;
  if (curve == nullptr) curve = std::make_unique<CEnvelope>();
  frame.fourthEnvelope->CopyTo(*curve);
}

}  // namespace

// Both join frames must be pitched, and a null join frame makes the join unvoiced. The voiced
// paths below rely on this before they dereference joinFrameA and joinFrameB.
uint8_t UnitTransition::IsVoiced() const { return Pitched(joinFrameA.get()) && Pitched(joinFrameB.get()) ? 1 : 0; }

// Both envelope-pair setters store the curves and weights that AlignPhases reads. Until one is
// called, its curves stay null and read as phase 0.
void UnitTransition::SetFirstEnvelopePair(const CSMSFrame& a, const CSMSFrame& b, float weight) {
  CopyPhaseCurve(a, phaseCurveA1);
  CopyPhaseCurve(b, phaseCurveB1);
  phaseWeight1 = weight;
}

void UnitTransition::SetSecondEnvelopePair(const CSMSFrame& a, const CSMSFrame& b, float weight) {
  CopyPhaseCurve(a, phaseCurveA2);
  CopyPhaseCurve(b, phaseCurveB2);
  phaseWeight2 = weight;
}

// ShapeFrame returns 0 when an unvoiced join is handled or the frame lies outside the window, and
// 1 when voiced shaping ran, even partly. joinGain is only ever multiplied, and only on the
// unvoiced path.
uint8_t UnitTransition::ShapeFrame(CSMSFrame& frame, int32_t frameIndex, int32_t joinFrameIndex,
                                   float nyquistFrequency, const PhoneticGroup* vowels, float& joinGain,
                                   uint8_t realtime, const CDBSinger* singer, CEnvelope& warp) const {
  // The signed distance from the join is widened to 64 bits, so subtracting two int32 indexes
  // cannot overflow.
  const int64_t d = int64_t{frameIndex} - joinFrameIndex;
  if (IsVoiced() == 0) {
    // Unvoiced joins: only into or out of unvoiced fricatives and whispers, by the units' levels.
    const CPhoneticDictionary* dictionary = singer != nullptr ? singer->GetDictionary() : nullptr;
    if (dictionary == nullptr || (!dictionary->IsInGroup(joinPhoneme, "UnvoicedFricatives") &&
                                  !dictionary->IsInGroup(joinPhoneme, "Whisper"))) {
      return 0;
    }
    // The ramp length scales with the lead. For example, a lead of 10 gives 0.2 - 0.4 + 0.65 =
    // 0.45, a lead of 0 gives 0.25, and a lead of 20 or more gives 0.65.
    const float r0 = newLeadLength < 20 ? (0.02f * static_cast<float>(newLeadLength) - 0.4f) + 0.65f : 0.65f;
    const int32_t cap = realtime != 0 ? 8 : 16;
    float factor = 1.0f;
    // When the new unit is louder, the level rises from the ratio q just after the join. For
    // example, lead 10 and r0 0.45 give w = 4, and a level ratio of 0.5 gives factor 0.5 at d = 0,
    // 0.75 at d = 2 and 1 from d = 4 on. If w is 0, no d qualifies, so there is no division by 0.
    if (newLevel > previousLevel) {
      const int32_t w = std::min(static_cast<int32_t>(static_cast<float>(newLeadLength) * r0), cap);
      if (d >= 0 && d < w) {
        const float q = std::max(previousLevel / newLevel, 0.05f);
        factor = q + (1.0f - q) * static_cast<float>(d) / static_cast<float>(w);
      }
    } else if (previousLevel > newLevel) {
      // When the previous unit is louder, the level falls toward q before the join. With w = 4 and
      // q = 0.5, d = -4 gives 1 and d = -1 gives 0.625. Equal levels leave factor at 1.
      const int32_t w = std::min(static_cast<int32_t>(static_cast<float>(previousTailLength) * r0), cap);
      if (d >= -w && d < 0) {
        const float q = std::max(newLevel / previousLevel, 0.05f);
        factor = q + (1.0f - q) * (1.0f - static_cast<float>(w + d) / static_cast<float>(w));
      }
    }
    if (factor != 1.0f) joinGain *= factor;
    return 0;
  }

  const CSMSFrame& a = *joinFrameA;
  const CSMSFrame& b = *joinFrameB;
  // The window: 8 frames, but after a stationary unit into a two-phoneme unit (sequenced) 20 or 15
  // frames before the join and twice the new lead from it on, where only the gain is limited.
  int64_t m = 8;
  bool afterJoinForm = false;
  bool longWindow = false;
  // A long window is only used outside realtime, and only from a stationary unit into a
  // non-stationary one.
  if (realtime == 0 && previousStationary != 0 && newStationary == 0) {
    if (d < 0) {
      // The window before the join is 20 frames unless A's EpR gain exceeds B's by 15 or more, in
      // which case it is 15.
      m = a.epRGain - b.epRGain < 15.0f ? 20 : 15;
      longWindow = true;
    } else {
      m = 2 * int64_t{newLeadLength};
      afterJoinForm = true;
    }
  }
  // A lead of 0 frames gives no window after the join (rather than a weight of 0 / 0).
  if (m <= 0) return 0;
  // share falls linearly from 1 at the join to 0 at distance m. For example, with m = 8 and d =
  // -2, share is 0.75 and e0 is 0.375, while d = +2 gives -0.375. d = 0 counts as after the join
  // and gives -0.5.
  const int64_t o = d < 0 ? -d : d;
  if (o > m) return 0;
  const float share = 1.0f - static_cast<float>(o) / static_cast<float>(m);
  const float e0 = d < 0 ? 0.5f * share : -0.5f * share;
  float e = e0;
  const bool vowel = IsVowel(vowels, joinPhoneme);
  // At a vowel after a non-stationary unit, frames before the join are left alone and the weight
  // after it is doubled, reaching -1 at the join.
  if (previousStationary == 0) {
    if (vowel) e = e0 > 0.0f ? 0.0f : 2.0f * e0;
  } else if (newStationary == 0 && vowel) {
    // From a stationary unit into a non-stationary vowel, the weight is doubled on both sides. In
    // realtime, frames from the join on get 0 instead.
    e = realtime != 0 && e0 <= 0.0f ? 0.0f : 2.0f * e0;
  }

  // Adding (B - A) times e moves frames before the join toward B and frames after it, where e is
  // negative, toward A. Positive peak frequencies are then scaled by the new-to-old Hz ratio so
  // the harmonics follow the pitch.
  if (!afterJoinForm && Pitched(&frame)) {
    const float oldHz = FramePitchInHz(frame);
    frame.pitch += (PitchInUnitOf(frame, b) - PitchInUnitOf(frame, a)) * e;
    const float newHz = FramePitchInHz(frame);
    if (newHz != oldHz && oldHz > 0.0f) {
      const float ratio = newHz / oldHz;
      for (int32_t i = 0; i < PeakCount(frame); ++i) {
        if (frame.peakFrequencies[i] > 0.0f) frame.peakFrequencies[i] *= ratio;
      }
    }
  }
  // The rest needs resonances in all three frames. It still returns 1 because the pitch may
  // already have changed.
  if (ResonanceCount(a) < 1 || ResonanceCount(b) < 1 || ResonanceCount(frame) < 1) return 1;

  if (!afterJoinForm) {
    const float fa = FramePitchInHz(a);
    const float fb = FramePitchInHz(b);
    const float f = FramePitchInHz(frame);
    if (fa > 0.0f && fb > 0.0f && f > 0.0f) {
      const int32_t n = std::min({PeakCount(a), PeakCount(b), PeakCount(frame)});
      for (int32_t i = 0; i < n; ++i) {
        const float x = frame.peakFrequencies[i];
        const float xa = a.peakFrequencies[i];
        const float xb = b.peakFrequencies[i];
        // Each harmonic's ratio to the fundamental is shifted by the B-minus-A ratio difference.
        // For example, f = 200, x = 410, A ratio 2.0, B ratio 2.1 and e = 0.5 give ratio 2.1, so
        // the peak moves to 420.
        if (x > 0.0f && xa > 0.0f && xb > 0.0f) frame.peakFrequencies[i] = (x / f + (xb / fb - xa / fa) * e) * f;
      }
    }
  }
  // A stationary new unit keeps its EpR model, so only pitch and harmonics are shaped.
  if (newStationary != 0) return 1;
  if (afterJoinForm) {
    const float g = frame.epRGain;
    const float x = b.epRGain > a.epRGain ? a.epRGain : b.epRGain;
    // The gain can only be lowered, toward the quieter join frame. For example, g = -10, x = -20
    // and e = -0.5 give -15, and when g is at or below x, the min keeps g.
    frame.epRGain = std::min(g, g + (g - x) * e);
    return 1;
  }
  if (e == 0.0f) return 1;

  // Toward B before the join, toward A after it, by |E|.
  const CSMSFrame& target = e > 0.0f ? b : a;
  const float w = std::fabs(e);
  float gain = frame.epRGain + (target.epRGain - frame.epRGain) * w;
  // In the long window before the join, when B is louder than A, the gain is left unchanged.
  if (e > 0.0f && longWindow && !(b.epRGain <= a.epRGain)) gain = frame.epRGain;

  // warp starts as the identity from 0 to 1. Each moved resonance then adds a point that maps the
  // frame's new normalized frequency to the target's, so the residual below is read at the
  // matching place of the target's envelope.
  warp.Setup(tkz::kEnvelopePoints, 1, 1, 0.0f, 1.0f, 0.0f, 2, 0, 0);
  warp.SetValue(0.0, 0.0f);
  warp.SetValue(1.0, 1.0f);
  // A Nyquist frequency of zero or below falls back to 22050, which keeps the divisions below
  // finite.
  const double nyquist = nyquistFrequency > 0.0f ? nyquistFrequency : 22050.0;
  if (frame.epRResonanceCount > 0 && target.epRResonanceCount > 0 && frame.epRResonances[0] != nullptr &&
      target.epRResonances[0] != nullptr) {
    MoveResonance(*frame.epRResonances[0], *target.epRResonances[0], w);
    warp.SetValue(frame.epRResonances[0]->frequency / nyquist,
                  static_cast<float>(target.epRResonances[0]->frequency / nyquist));
  }
  // Resonances are moved pairwise up to the smallest count of the three frames. Null slots are
  // skipped.
  const int32_t n = std::min({ResonanceCount(a), ResonanceCount(b), ResonanceCount(frame)});
  for (int32_t i = 0; i < n; ++i) {
    if (frame.resonances[i] == nullptr || target.resonances[i] == nullptr) continue;
    MoveResonance(*frame.resonances[i], *target.resonances[i], w);
    warp.SetValue(frame.resonances[i]->frequency / nyquist, static_cast<float>(target.resonances[i]->frequency / nyquist));
  }
  CEnvelope* residual = (frame.mask & FrameBits::kEpRResidualEnvelope) != 0 ? frame.epRResidualEnvelope : nullptr;
  const CEnvelope* toward =
      (target.mask & FrameBits::kEpRResidualEnvelope) != 0 ? target.epRResidualEnvelope : nullptr;
  // Only point curves are edited. Each point's value moves by w toward the target residual read at
  // the warped position.
  if (residual != nullptr && toward != nullptr && residual->IsPointCurve()) {
    for (int32_t i = 0; i < residual->GetPointCount(); ++i) {
      EnvelopePoint& point = residual->PointAt(i);
      point.value += (toward->GetValue(warp.GetValue(point.position)) - point.value) * w;
    }
  }
  // The gain chosen above is written only now, after the resonances and the residual have moved.
  // Slope and slope depth move toward the target by the same w.
  frame.epRGain = gain;
  frame.epRSlope += (target.epRSlope - frame.epRSlope) * w;
  frame.epRSlopeDepth += (target.epRSlopeDepth - frame.epRSlopeDepth) * w;
  return 1;
}

// AlignPhases returns 0 for unvoiced joins or frames outside the window, and 1 otherwise. Each
// harmonic's phase is rotated by a share of the phase difference between the two stored curve
// pairs, unwrapped against the per-harmonic memory.
uint8_t UnitTransition::AlignPhases(CSMSFrame& frame, int32_t frameIndex, int32_t joinFrameIndex,
                                    const CEnvelope& frequencyMap, float nyquistFrequency,
                                    const PhoneticGroup* vowels, uint8_t realtime) {
  if (IsVoiced() == 0) return 0;
  const int64_t d = int64_t{frameIndex} - joinFrameIndex;
  // The phase window is 8 frames in realtime and 15 otherwise. It does not depend on the shaping
  // window.
  const int64_t m = realtime != 0 ? 8 : 15;
  const int64_t o = d < 0 ? -d : d;
  if (o > m) return 0;
  const double share = 1.0 - static_cast<double>(o) / static_cast<double>(m);
  const double g0 = d < 0 ? 0.5 * share : -0.5 * share;
  double g = g0;
  // l picks the frequency at which the phase curves are read: 0.5 averages the A and B peaks, 1
  // uses B and 0 uses A.
  double l = 0.5;
  if (IsVowel(vowels, joinPhoneme)) {
    const double afterOnly = g0 > 0.0 ? 0.0 : 2.0 * g0;
    if (previousStationary == 0 && newStationary != 0) {
      g = afterOnly;
      l = 1.0;
    } else if (previousStationary == 0 && newStationary == 0) {
      g = afterOnly;
      l = 0.0;
    } else if (previousStationary != 0 && newStationary == 0) {
      l = 0.0;
      // From a stationary unit into a non-stationary vowel in realtime, only frames before the
      // join turn, at double weight. Otherwise only frames from the join on turn.
      g = realtime != 0 ? (g0 > 0.0 ? 2.0 * g0 : 0.0) : afterOnly;
    }
  }
  const CSMSFrame& a = *joinFrameA;
  const CSMSFrame& b = *joinFrameB;
  if (ResonanceCount(a) < 1 || ResonanceCount(b) < 1 || ResonanceCount(frame) < 1) return 1;
  // The memory is fetched before the peak-phase check, and a null result simply skips unwrapping.
  // kNoPhase marks a harmonic with no earlier value.
  float* memory = EnsurePhaseMemory();
  if ((frame.mask & FrameBits::kPeakPhases) == 0) return 1;
  const int32_t n = std::min({PeakCount(a), PeakCount(b), PeakCount(frame)});
  for (int32_t i = 0; i < n; ++i) {
    if (!(frame.peakFrequencies[i] > 0.0f)) continue;
    const double fa = a.peakFrequencies[i];
    const double fb = b.peakFrequencies[i];
    // For example, fa = 200, fb = 220 and l = 0.5 give 210. When only one side is positive, that
    // side is used.
    const double f = fa > 0.0 && fb > 0.0 ? fa * (1.0 - l) + fb * l : (fa > 0.0 ? fa : fb);
    if (f <= 0.0) continue;
    // The loop stops at the first harmonic above the Nyquist frequency, so later harmonics keep
    // their phases.
    if (f > nyquistFrequency) break;
    const double t = frequencyMap.GetValue(f / nyquistFrequency);
    double pa = CurvePhase(phaseCurveA1.get(), t);
    // The first pair's phase is pulled toward its B curve along the shorter way round. Weights at
    // or below 1e-8 leave the A curve's phase as it is. The second pair gives pb the same way.
    if (phaseWeight1 > 1e-8f && phaseCurveB1 != nullptr) pa += phaseWeight1 * (Near(pa, CurvePhase(phaseCurveB1.get(), t)) - pa);
    double pb = CurvePhase(phaseCurveA2.get(), t);
    if (phaseWeight2 > 1e-8f && phaseCurveB2 != nullptr) pb += phaseWeight2 * (Near(pb, CurvePhase(phaseCurveB2.get(), t)) - pb);
    // h is pb minus pa taken the short way, within pi either side.
    double h = Near(pa, pb) - pa;
    if (i < kPhaseMemoryLength && memory != nullptr) {
      const double last = memory[i];
      if (memory[i] != kNoPhase) {
        // h is unwrapped against the last value for this harmonic. For example, with last = 3.0
        // and h = -3.0, h becomes 3.28, so h does not jump a whole turn between frames. Only the
        // first kPhaseMemoryLength harmonics are remembered.
        if (h > last + kPi) h -= kTwoPi;
        if (h <= last - kPi) h += kTwoPi;
      }
      memory[i] = static_cast<float>(h);
    }
    // g is about 0.5 just before the join and -0.5 at it, so frames on both sides turn by about
    // half the difference, with opposite signs.
    frame.peakPhases[i] = static_cast<float>(frame.peakPhases[i] + h * g);
  }
  return 1;
}

}  // namespace TKZ5
