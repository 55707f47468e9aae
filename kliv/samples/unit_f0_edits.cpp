/*
 * Rewrites a configured unit's f0 and measures its level against a host's partials. ReplaceF0
 * accepts new values only when their times match the stored f0 times exactly, copies them,
 * rebuilds the sample's own f0 curve in the unit store, then refills the target f0 curve and the
 * pitch-shift ratio point by point through the state's time map. ComputeGainAndF0 compares host
 * partial power below 5000 Hz with each voiced frame of the span to set the unit's gain. When a
 * second host list is given, it also sets a secondary gain and an f0 offset at the join.
 */
#include "kliv/samples/unit_f0_edits.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kliv/samples/unit_store.h"

namespace tkz::kliv {

namespace {

constexpr float kVoicedFloor = -10000.0f;
constexpr float kPowerLimit = 5000.0f;  // Hz: the level of a unit is measured below this frequency

// A NaN becomes 0 dB instead of spreading into the stored gains; anything else is held to ±50 dB.
float ClampGain(float value) {
  if (std::isnan(value)) return 0.0f;
  return std::min(std::max(value, -50.0f), 50.0f);
}

// Values at or below -10000 cents count as unvoiced and give 0 Hz; 1200 cents gives 880 Hz.
float CentsToHz(float cents) {
  return cents > kVoicedFloor ? 440.0f * std::exp2(cents / 1200.0f) : 0.0f;
}

// With fewer than two points the curve is left as it is.
void RepeatLast(NPW::CEnvelope& curve) {
  const int32_t count = curve.GetPointCount();
  if (count >= 2) curve.PointAt(count - 1).value = curve.PointAt(count - 2).value;
}

}  // namespace

// Frequencies ascend, so the loop stops at the first partial above the limit, and entries at 0 Hz
// add nothing. Partials in the top 5 % fade linearly: with a limit of 5000 Hz, a partial at 4875
// Hz adds (5000 - 4875) / 250 = half its linear power.
float SumPartialPower(const PartialList& partials, float limit, int from) {
  double power = 0.0;
  for (int i = std::max(from, 0); i < partials.count; ++i) {
    const float f = partials.frequencies[i];
    if (f > limit) break;
    const double linear = std::pow(10.0, partials.magnitudes[i] / 10.0);
    if (f > 0.95f * limit) {
      power += linear * (limit - f) / (0.05 * limit);
    } else if (f > 0.0f) {
      power += linear;
    }
  }
  return static_cast<float>(power);
}

int ReplaceF0(kvrnaHandle& handle, int count, const float* times, const float* newF0, const SampleFrames& frames) {
  KLIVSampleState* state = handle.state;
  if (state == nullptr || count <= 0 || state->f0Count == 0 || times == nullptr || newF0 == nullptr ||
      count != state->f0Count) {
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    if (times[i] != state->f0Times[i]) return 1;
  }
  // The curves it rebuilds come from the configuration.
  if (state->timeMap == nullptr || state->effectParameters == nullptr || !(frames.duration > 0.0)) return 1;
  std::copy(newF0, newF0 + count, state->f0Values);

  NPW::CEnvelope& own = StoreOf(*state).sampleF0;
  BuildSampleF0Curve(frames, own, -20000.0f, 20000.0f, false);
  if (state->targetF0 == nullptr) state->targetF0 = new NPW::CEnvelope;
  NPW::CEnvelope& target = *state->targetF0;
  target.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -10000.0f, 10000.0f, 0.0f, 2, 0, 1);
  NPW::CEnvelope& ratio = state->effectParameters->curves[VoiceEffectParameters::kJXWLeadVoicePitchTransposition];
  ratio.Reset();
  const double T = frames.duration;
  for (int i = 0; i < count; ++i) {
    // The ratio is placed at sample time over the track's duration. For example, a new value of
    // 1300 cents over a sample value of 100 gives d = 1200 and a ratio of 2. An unvoiced value on
    // either side gives a ratio of 1.
    const double x = (state->btime + times[i]) / 1000.0;
    const float t = state->timeMap->GetValue(x);
    const float sample = own.GetValue(t / 1000.0);
    const float d = newF0[i] > kVoicedFloor && sample > kVoicedFloor ? newF0[i] - sample : 0.0f;
    ratio.SetValue(t / T, std::exp2(d / 1200.0f));
    // Once there are more than two points, the first keeps following the second, so the start
    // repeats its neighbour.
    if (ratio.GetPointCount() > 2) ratio.PointAt(0).value = ratio.PointAt(1).value;
    target.SetValue(x, newF0[i]);
  }
  RepeatLast(ratio);
  if (target.GetPointCount() >= 2) target.PointAt(0).value = target.PointAt(1).value;
  RepeatLast(target);
  return 0;
}

int ComputeGainAndF0(kvrnaHandle& handle, const PartialList& host1, const PartialList& host2,
                     std::span<const GainFrame> span, const GainFrame* edge, float* gainOut, float* f0Out) {
  KLIVSampleState* state = handle.state;
  if (state == nullptr || state->preserveTKZEnergy != 3) return 1;
  const float p1 = host1.Given() ? SumPartialPower(host1, kPowerLimit) : 0.0f;
  if (!(p1 > 0.0f)) {
    // Nothing to match the unit's level to: it must not sound at its recorded level instead.
    state->levelUnmatched = 1;
    return 1;
  }
  const bool second = host2.Given();
  const float p2 = second ? SumPartialPower(host2, kPowerLimit) : 0.0f;

  double weightedLevel = 0.0, weightSum = 0.0, levelSum = 0.0;
  for (const GainFrame& frame : span) {
    if (!(frame.pitchHz > 0.0f) || frame.frequencies.size() < 2) continue;
    const float pf = SumPartialPower(frame.Partials(), kPowerLimit, 1);
    // A frame without power below the limit has no level to compare.
    if (!(pf > 0.0f)) continue;
    // Each octave that the host's f0 lies above the frame's pitch adds 6 dB. A host at 200 Hz
    // against a frame at 100 Hz adds 6 dB to the frame's power level.
    const double level = 6.0 * std::log2(host1.frequencies[0] / frame.pitchHz) + 10.0 * std::log10(pf);
    const double weight = host1.frequencies[0] * pf / frame.pitchHz;
    if (std::isnan(level) || std::isnan(weight)) continue;
    weightedLevel += weight * level;
    weightSum += weight;
    levelSum += level;
  }
  // With no usable frame, both sums are 0, so the unit level is 0 dB.
  const double unitLevel = weightSum > 0.0 ? weightedLevel / weightSum : levelSum;
  // Stored only once the whole measurement has succeeded.
  float gain = ClampGain(static_cast<float>(10.0 * std::log10(p1) - unitLevel));

  const bool attack = state->attack != 0;
  float edgeHz = 0.0f;
  float pd = 0.0f;
  if (second) {
    if (edge == nullptr || edge->frequencies.size() < 2) return 1;
    pd = SumPartialPower(edge->Partials(), kPowerLimit, 1);
  }
  // The unit's own f0 at its edge: the first voiced value for an attack, the last for a release.
  if (second) {
    // An attack scans forward from the first value, a release backward from the last.
    for (int i = 0; i < state->f0Count; ++i) {
      const int at = attack ? i : state->f0Count - 1 - i;
      if (state->f0Values[at] > kVoicedFloor) {
        edgeHz = CentsToHz(state->f0Values[at]);
        break;
      }
    }
  }
  gain += state->configGain;
  state->gain = gain;
  state->levelUnmatched = 0;

  float h = 0.0f;
  if (second) {
    h = ClampGain(static_cast<float>(10.0 * std::log10(p2 / pd)));
    if (edge->pitchHz > 0.0f && host2.frequencies[0] > 0.0f) h -= 6.0f * std::log2(host2.frequencies[0] / edge->pitchHz);
    h -= state->gain;
  }
  state->secondaryGain = h * handle.regLevel;
  // The secondary gain is dropped when the reg shape starts with a rise (attack) or ends with a
  // fall (release).
  if ((attack && handle.regShape.lh > 0.0f) || (!attack && handle.regShape.rh < 1.0f)) state->secondaryGain = 0.0f;
  if (gainOut != nullptr && second) *gainOut = state->secondaryGain;
  if (f0Out != nullptr && edgeHz > 0.0f) {
    *f0Out = 0.0f;
    if (second && host2.frequencies[0] > 0.0f) {
      *f0Out = 1200.0f * std::log2(edgeHz / host2.frequencies[0]) * std::min(1.0f, 2.0f * handle.f0Level);
    }
  }
  return 0;
}

}  // namespace tkz::kliv
