// Changes to an analysis frame's spectral envelope in place: mixing another frame's sampled envelope
// in, shaping the envelope curve after an EpR model, and the presence boost.

#include <cfloat>
#include <cmath>

#include "npw/base/envelope.h"
#include "npw/sms/epr_model.h"
#include "npw/sms/frame.h"
#include "npw/sms/presence_boost.h"
#include "npw/sms/resonance.h"

namespace NPW {

using namespace FrameBits;

namespace {

// Marks a missing magnitude; any bin where either side holds it is left as it is.
constexpr float kNoValue = CSMSFrame::kNoMagnitude;
// These are the two accepted values of MixEnvelopeInto's mode: 0 sums in the linear domain, and 1
// adds the decibel values and phases directly.
constexpr int kPowerSum = 0;
constexpr int kDecibelSum = 1;
// Shaping: windows of 10 samples, local maxima over +-3 samples, the largest lowering 35 dB.
constexpr int32_t kShapeStep = 10;
constexpr int32_t kMaximumReach = 3;
constexpr int32_t kWindowReach = 5;
// This is the floor for the local maximum, so a window of lower samples compares against -200 dB.
constexpr float kLowestMaximum = -200.0f;
constexpr float kLargestLowering = 35.0f;
// This raise is added to the envelope offset on every call of ShapeEnvelopeByEpR, even when no
// shaping happens.
constexpr float kOffsetRaise = 10.0f;
constexpr float kShapeNyquistHz = 22050.0f;

}  // namespace

// Resamples this frame's envelope onto the target's bin count by linear interpolation and sums it
// into the target in place, always returning 0. For example, 5 source bins onto 9 target bins
// gives ratio 0.5, so target bin 3 reads halfway between source bins 1 and 2.
int CSMSFrame::MixEnvelopeInto(CSMSFrame* target, int mode) const {
  if (target == nullptr || (mode != kPowerSum && mode != kDecibelSum)) return 0;
  if (!Has(EnvelopeMagnitudes) || !target->Has(EnvelopeMagnitudes) || !envelopeMagnitudes ||
      !target->envelopeMagnitudes || envelopeCount <= 0 || target->envelopeCount <= 0)
    return 0;
  const bool phases = Has(EnvelopePhases) && target->Has(EnvelopePhases) && envelopePhases && target->envelopePhases;
  const int32_t from = envelopeCount;
  const int32_t to = target->envelopeCount;
  // A one-bin target reads source bin 0.
  const double ratio = to > 1 ? static_cast<double>(from - 1) / static_cast<double>(to - 1) : 0.0;
  for (int32_t i = 0; i < to; ++i) {
    float source = envelopeMagnitudes[i < from ? i : from - 1];
    float sourcePhase = phases ? envelopePhases[i < from ? i : from - 1] : 0.0f;
    if (from != to) {
      const double q = i * ratio;
      int32_t k = static_cast<int32_t>(q);
      if (k > from - 1) k = from - 1;
      const double fraction = q - k;
      source = envelopeMagnitudes[k];
      // Near-integer positions and the last source bin take the lower bin alone. A missing
      // neighbour makes the interpolated value missing.
      if (fraction > 1e-8 && k + 1 < from) {
        const float next = envelopeMagnitudes[k + 1];
        source = next == kNoValue || source == kNoValue ? kNoValue
                                                        : static_cast<float>(source + (next - source) * fraction);
      }
      // The phase is not interpolated; it comes from the lower source bin.
      sourcePhase = phases ? envelopePhases[k] : 0.0f;
    }
    float& magnitude = target->envelopeMagnitudes[i];
    if (source == kNoValue || magnitude == kNoValue) continue;
    if (mode == kDecibelSum) {
      magnitude += source;
      if (phases) target->envelopePhases[i] += sourcePhase;
    } else if (!phases) {
      // Without phases, both levels go to linear, are added, and return to decibels.
      magnitude = EpRDecibels(static_cast<double>(EpRLinear(source)) + EpRLinear(magnitude));
    } else {
      float& phase = target->envelopePhases[i];
      const float a = EpRLinear(source);
      const float b = EpRLinear(magnitude);
      // With phases, the two bins add as vectors, so equal levels in opposite phase cancel, and a
      // zero sum becomes -FLT_MAX.
      const float x = a * std::cos(sourcePhase) + b * std::cos(phase);
      const float y = a * std::sin(sourcePhase) + b * std::sin(phase);
      const float length = std::sqrt(x * x + y * y);
      magnitude = length > 0.0f ? EpRDecibels(length) : -FLT_MAX;
      phase = std::atan2(y, x);
    }
  }
  return 0;
}

// Lowers the model's first gain and slope depth for the duration of the call. Every 10 samples it
// evaluates the model and ramps the envelope samples so their local maximum follows the model
// level. Gain and depth are restored afterwards. For example, level 0.5 lowers by 17.5 with
// strongFlag and by 25 without it; keepGain lowers by 0. The unnamed argument is not read.
int CSMSFrame::ShapeEnvelopeByEpR(float level, CSMSFrame* model, int, int strongFlag, int keepGain, float F) {
  // A null model shapes by this frame's own EpR sets.
  CSMSFrame& shape = model != nullptr ? *model : *this;
  const bool usable = Has(EnvelopePhases) && Has(EnvelopeCurve) && envelopeCurve != nullptr &&
                      shape.Has(EpR0) && shape.Has(ResonanceList0);
  if (usable) {
    const float lowering = keepGain ? 0.0f
                                    : (strongFlag ? kLargestLowering - level * kLargestLowering
                                                  : kLargestLowering - level * 20.0f);
    EpRSet& group = shape.sets[0];
    const float gain = group.gain;
    const float depth = group.slopeDepth;
    envelopeMagnitudeOffset = gain - lowering;
    mask |= EnvelopeMagnitudeOffset;
    group.gain = gain - lowering;
    group.slopeDepth = depth - lowering;
    float limit = 0.0f;
    shape.GetResonanceLimit(&limit, 0);
    CEnvelope& curve = *envelopeCurve;
    // A curve that is not sampled gives n = 0, so only the offset and the restored gain take
    // effect.
    const int32_t n = curve.GetStorage() == tkz::kEnvelopeSamples ? curve.GetSampleCount() : 0;
    float* samples = curve.Samples();
    float previous = 0.0f;
    bool first = true;
    for (int32_t off = 0; off < n; off += kShapeStep) {
      const float f = n > 1 ? static_cast<float>(static_cast<double>(off) / (n - 1) * kShapeNyquistHz) : 0.0f;
      float modelLevel = 0.0f;
      shape.EvaluateEpR(f, F, &modelLevel, nullptr, 0, &limit);
      float localMaximum = kLowestMaximum;
      for (int32_t k = off - kMaximumReach > 0 ? off - kMaximumReach : 0; k < off + kMaximumReach && k < n; ++k) {
        if (samples[k] > localMaximum) localMaximum = samples[k];
      }
      // The gain is subtracted here because envelopeMagnitudeOffset already carries it.
      const float correction = modelLevel - group.gain - localMaximum;
      // The first window has no predecessor, so it ramps from its own correction and is therefore
      // flat.
      if (first) previous = correction;
      first = false;
      const int32_t low = off - kWindowReach > 0 ? off - kWindowReach : 0;
      const int32_t high = off + kWindowReach < n ? off + kWindowReach : n;
      for (int32_t k = low; k < high; ++k) {
        // The ramp runs from the previous correction to this one across the window. For example,
        // previous 0 and correction 10 over 10 samples adds 5 at the sixth sample.
        samples[k] += previous + static_cast<float>(k - low) * (correction - previous) / static_cast<float>(high - low);
      }
      previous = correction;
    }
    // Restoring the values leaves the model's set unchanged once the call returns.
    group.gain = gain;
    group.slopeDepth = depth;
  }
  envelopeMagnitudeOffset += kOffsetRaise;
  return 0;
}

void BuildPresenceCurve(float F, CEnvelope& out) {
  out.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -100.0f, 10.0f, 0.0f, 2, 0, 0);
  // Values above the curve's 10 dB ceiling are stored at the ceiling.
  const float points[][2] = {{258.0f, 0.0f}, {514.0f, 8.6f}, {1274.0f, 12.0f}, {3400.0f, 24.0f}, {5000.0f, 0.0f}};
  out.SetValue(0.0, 0.0f);
  // Positions are Hz / F; with F = 22050, the 3400 Hz point lies near 0.154.
  for (const auto& p : points) out.SetValue(p[0] / F, p[1]);
  out.SetValue(1.0, 0.0f);
}

// Control 0.5 is neutral, and t = (control - 0.5) * 2 scales the curve times amount. For example,
// control 0.75 with amount 2 gives t = 0.5, adding 8.6 dB at 514 Hz. Always returns 0.
int ApplyPresenceBoost(CSMSFrame* frame, float control, float F, float amount) {
  if (frame == nullptr || !(F > 0.0f)) return 0;
  if (control >= 0.49999999 && control <= 0.50000001) return 0;
  float t = (control - 0.5f) * 2.0f;
  if (t < -1.0f) t = -1.0f;
  if (t > 1.0f) t = 1.0f;
  // The curve is rebuilt on every call, so it always matches the current F.
  thread_local CEnvelope presence;
  BuildPresenceCurve(F, presence);
  // A resonance list takes precedence; the sampled envelope curve is boosted only when the frame
  // has no list.
  if (frame->Has(ResonanceList0)) {
    EpRSet& group = frame->sets[0];
    const int32_t n = group.listCount < 0 ? 0 : (group.listCount > EpRSet::kListSlots ? EpRSet::kListSlots : group.listCount);
    for (int32_t i = 0; i < n; ++i) {
      CResonance* r = group.list[i];
      if (r == nullptr) continue;
      // Only the amplitude changes; centre and bandwidth are passed back unchanged.
      r->Set(r->centre, r->amplitude + presence.GetValue(r->centre / F) * t * amount, r->bandwidth);
    }
  } else if (frame->Has(EnvelopeCurve) && frame->envelopeCurve != nullptr &&
             frame->envelopeCurve->GetStorage() == tkz::kEnvelopeSamples) {
    CEnvelope& curve = *frame->envelopeCurve;
    const int32_t n = curve.GetSampleCount();
    float* samples = curve.Samples();
    for (int32_t i = 0; i < n; ++i) {
      // Samples span 0 .. F, so hz / F is simply i / (n - 1).
      const float hz = n > 1 ? static_cast<float>(static_cast<double>(i) / (n - 1) * F) : 0.0f;
      samples[i] += presence.GetValue(hz / F) * t * amount;
    }
  }
  return 0;
}

}  // namespace NPW
