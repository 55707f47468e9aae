/*
 * Turns the instance's output frame, a set of harmonic peaks with a pitch, into a spectrum.
 * RenderHarmonicFrame sizes the spectrum and sets a band limit, then shapes the peak levels (from
 * the recorded harmonics or from the EpR model) and eases note-start level jumps. It then fills
 * minimum phases with jitter, maps each output harmonic onto a peak of the first pair frame, and
 * transplants the recorded spectrum around that peak with a gain and a phase rotation.
 * RenderUnitFrame loads a unit into the first pair frame, transposes it into the output frame and
 * chooses the harmonic or the unvoiced renderer before synthesis. Every step shares the
 * RenderState in render_, which StartRenderers creates and StopRenderers releases; only the entry
 * points check it for null.
 */
#include "synth/instance/voiced_renderers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "synth/output/output_frame_processor.h"
#include "synth/instance/synth_instance.h"
#include "synth/instance/unit_joins.h"
#include "synth/instance/unit_transposition.h"
#include "voicedb/unit_chunks.h"

namespace TKZ5 {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
// dB times ln(10)/20 gives a natural-log amplitude: 20 dB becomes ln 10, about 2.303 nepers.
constexpr float kDecibelsToNeper = std::numbers::ln10_v<float> / 20.0f;
constexpr float kMissing = CSMSFrame::kMissingMagnitude;
// Indices of the voice parameter and control curves read below.
constexpr int kCurveDynamics = 2;
constexpr int kCurveSlope = 14;
constexpr int kCurveBrightness = 15;
constexpr int kCurveFormant = 22;

// A NaN or non-positive pitch becomes 0, which the transplant treats as "no pitch" and skips.
float PitchHz(const CSMSFrame& frame) {
  const float hz = FramePitchInHz(frame);
  return hz > 0.0f ? hz : 0.0f;
}

// The frame's peaks and pitch into `target` (mask 0x207), reusing its storage.
void CopyPeaksAndPitch(const CSMSFrame& source, CSMSFrame& target) {
  // A source lacking either the frequency or the magnitude array gives the target zero peaks, but
  // its pitch is still copied.
  const int32_t n = source.peakFrequencies && source.peakMagnitudes ? source.peakCount : 0;
  SizeFramePeaks(target, n);
  if (n > 0) {
    std::memcpy(target.peakFrequencies.data(), source.peakFrequencies.data(), sizeof(float) * static_cast<size_t>(n));
    std::memcpy(target.peakMagnitudes.data(), source.peakMagnitudes.data(), sizeof(float) * static_cast<size_t>(n));
    if (source.peakPhases) {
      std::memcpy(target.peakPhases.data(), source.peakPhases.data(), sizeof(float) * static_cast<size_t>(n));
    }
  }
  target.pitch = source.pitch;
  // Only the two pitch bits are taken from the source; every other target mask bit is kept.
  target.mask = (target.mask & ~(FrameBits::kPitch | FrameBits::kPitchInCents)) |
                (source.mask & (FrameBits::kPitch | FrameBits::kPitchInCents));
}

// The part's key and the pitch gap to the event's second part (positive: the unit was recorded above).
float UnitKey(const NoteEvent* event) {
  // -FLT_MAX stands for "no unit" and still acts as a glide key, so moving between no unit and a
  // unit starts a glide.
  return event != nullptr && event->candidate.part != nullptr ? event->candidate.part->keyPitch : -FLT_MAX;
}
float PitchExcess(const NoteEvent* event, const FrameParams& params) {
  // No event, no preferred part or no pitch (-FLT_MAX) gives no excess. Example: a key pitch of
  // 6600 against a pitch of 6000 gives 600.
  if (event == nullptr || event->preferredPart == nullptr || params.pitch == -FLT_MAX) return 0.0f;
  return event->preferredPart->keyPitch - params.pitch;
}

bool PeakPresent(const CSMSFrame& frame, int32_t i) {
  // The bounds are checked before either array is read; a zero frequency or the missing-magnitude
  // marker counts as absent.
  return i >= 0 && i < frame.peakCount && frame.peakFrequencies[i] > 0.0f && frame.peakMagnitudes[i] != kMissing;
}

}  // namespace

// Room for n spectrum entries, zeroed, keeping larger storage.
void SizeSpectrum(CSMSFrame& frame, int32_t n) {
  // Reserving before Fill keeps any larger storage; only the first n entries are zeroed and
  // counted.
  frame.envelopeMagnitudes.Reserve(n);
  frame.envelopePhases.Reserve(n);
  frame.envelopeMagnitudes.Fill(n, 0.0f);
  frame.envelopePhases.Fill(n, 0.0f);
  frame.envelopeCount = n;
  frame.mask |= FrameBits::kEnvelopeArrays;
}

// ---- helpers ---------------------------------------------------------------------------------------

float SmoothingState::Glide(float v, float key) {
  // A new key starts a glide from the last output value. The target gap at that moment is kept in
  // delta.
  if (key != lastKey) {
    startValue = lastValue;
    lastKey = key;
    counter = 0;
    delta = v - lastValue;
  }
  if (counter >= 0 && counter < kGlideFrames) {
    // For w = counter/kGlideFrames the output is base + w*(v - base), with base = startValue +
    // w*delta. At w = 0 it holds the old value. Example: startValue 0, delta 1, v 1, w 0.5 gives
    // base 0.5 and output 0.75. After kGlideFrames frames v passes through unchanged.
    const float w = static_cast<float>(counter) / kGlideFrames;
    ++counter;
    const float base = w * delta + startValue;
    v = (v - base) * w + base;
  }
  lastValue = v;
  return v;
}

float SlopeFactor(float v) { return CurveGainShape(v); }

float FormantShiftOfValue(float v) {
  const float d = v - 0.5f;
  // Maps the 0..1 curve to a signed quadratic shift: 0 gives +1, 0.5 gives 0, 0.75 gives -0.25 and
  // 1 gives -1.
  return v <= 0.5f ? 4.0f * d * d : -4.0f * d * d;
}

float FormantWarp(float shift, float frequency) { return SoftReduceValue(shift, {frequency, 0.0f}).v; }

float WrapPhase(float phase) {
  // fmod keeps the sign of a negative phase, so -0.1 becomes 2 pi - 0.1. Rounding that lands on
  // exactly 2 pi is mapped to 0, which keeps the result in [0, 2 pi).
  phase = std::fmod(phase, kTwoPi);
  if (phase < 0.0f) phase += kTwoPi;
  return phase >= kTwoPi ? 0.0f : phase;
}

float PhaseDifference(float target, float source) {
  float d = target - source;
  // Stored phases come from data files: a huge or non-finite one must not turn the wrap into an endless
  // loop (subtracting 2 pi from 1e30 changes nothing).
  if (!std::isfinite(d)) return 0.0f;
  // Brings the difference into [-pi, pi]: for example 4 becomes 4 - 2 pi, about -2.28.
  if (d > std::numbers::pi_v<float> || d < -std::numbers::pi_v<float>) d = std::remainder(d, kTwoPi);
  return d;
}

RenderState::RenderState(TrackTimeline* timeline, float rate, int32_t bins)
    : noise(timeline, rate), shaper(timeline, rate), curve(1100) {
  // At least two bins; FillMinimumPhases only transforms when its 2n + 2 floats fit in these
  // buffers.
  const int32_t b = std::max(bins, 2);
  cepstrum.assign(static_cast<size_t>(2 * b + 2), 0.0f);
  analysis.assign(static_cast<size_t>(2 * b + 2), 0.0f);
  // Sizing to 1024 peaks and then back to 0 leaves room for 1024 peaks with a count of zero.
  SizeFramePeaks(noteStart, 1024);
  SizeFramePeaks(noteStart, 0);
  SizeFramePeaks(noteEnd, 1024);
  SizeFramePeaks(noteEnd, 0);
  RefillJitter();
}

void RenderState::RefillJitter() {
  // The fixed seed makes every refill give the same tables and restarts the random sequence used
  // for high harmonics. Each value lies within ±0.2 pi.
  random.Seed(kJitterSeed);
  for (auto& table : jitter) {
    for (float& value : table) {
      value = (static_cast<float>(random.Next()) / tkz::platform::kRandomMax - 0.5f) * kTwoPi * 0.2f;
    }
  }
}

// ---- the instance's renderer steps -----------------------------------------------------------------

void SynthInstance::StartRenderers() {
  // A new render state for each start, with the transposition ratio back at 1.
  render_ = std::make_unique<RenderState>(timeline_.get(), sampleRate_, binCount_);
  transpositionRatio_ = 1.0f;
  // Peak storage for any harmonic series the transposition can make, so frames only reuse it.
  SizeFramePeaks(outputFrame_, 1024);
  SizeFramePeaks(outputFrame_, 0);
}

void SynthInstance::StopRenderers() {
  // A second call, or a call before StartRenderers, does nothing.
  if (render_ == nullptr) return;
  render_->noise.Release();
  render_->shaper.Release();
  render_.reset();
}

float SynthInstance::ExcitationSlopeFactor(int32_t frame, CSMSFrame& output, const FrameSlot& slot,
                                           const FrameParams& params, bool smooth) {
  SmoothingState& state = render_->slope;
  float v = VoiceParameterValue(kCurveSlope, frame);
  // A negative last value marks the state as unused, so the first glide starts from the current
  // curve value and not from a jump.
  if (state.lastValue < 0.0f) state.lastValue = v;
  if (smooth) {
    const float excess = PitchExcess(slot.event, params);
    // A unit recorded above the target lowers the slope value by 5.25e-4 per unit of excess, never
    // below 0: an excess of 400 lowers it by 0.21.
    if (excess > 0.0f) v = std::max(0.0f, v - excess * 5.25e-4f);
    v = state.Glide(v, UnitKey(slot.event));
  }
  const float factor = SlopeFactor(v);
  // The factor scales the EpR slope only when the frame has an EpR model; it is returned either
  // way.
  if ((output.mask & FrameBits::kEpR) != 0) output.epRSlope *= factor;
  return factor;
}

float SynthInstance::BlendedBreathCurve(int32_t frame, const FrameSlot& slot, const FrameParams& params,
                                        bool smooth) {
  SmoothingState& state = render_->formant;
  float v = VoiceParameterValue(kCurveFormant, frame);
  if (state.lastValue < 0.0f) state.lastValue = v;
  if (smooth) {
    const float excess = PitchExcess(slot.event, params);
    // The excess raises the curve by 0.0001953125 per unit, capped at 0.15625 (reached at an
    // excess of 800): 400 adds 0.078.
    if (excess > 0.0f) v += std::min(0.15625f, excess * 0.0001953125f);
    v = state.Glide(v, UnitKey(slot.event));
  }
  return FormantShiftOfValue(v);
}

float SynthInstance::BrightnessBoost(int32_t frame, CSMSFrame& output, const FrameSlot& slot,
                                     const FrameParams& params, bool apply, bool smooth, float limit) {
  SmoothingState& state = render_->brightness;
  float r = VoiceParameterValue(kCurveBrightness, frame);
  if (state.lastValue < 0.0f) state.lastValue = r;
  // When not applied, the glide state is still seeded and the boost is 0.
  if (!apply) return 0.0f;
  const float slope = SlopeFactor(VoiceParameterValue(kCurveSlope, frame));
  // A slope factor above 1 adds an eighth of its excess: a factor of 1.8 adds 0.1.
  if (slope > 1.0f) r += (slope - 1.0f) * 0.125f;
  if (smooth) {
    const float excess = PitchExcess(slot.event, params);
    if (excess > 0.0f) r = std::min(1.0f, r + excess * 6.25e-4f);
    r = state.Glide(r, UnitKey(slot.event));
  }
  if (r > 0.0f && output.peakFrequencies && output.peakMagnitudes) {
    float* f = output.peakFrequencies.data();
    float* m = output.peakMagnitudes.data();
    double sum = 0.0;
    int32_t end = 0;
    // The loop stops one short of the last peak because each step reads the next peak's frequency
    // as its bandwidth.
    for (; end < output.peakCount - 1; ++end) {
      if (f[end] >= limit) break;
      if (!(f[end] > 0.0f)) continue;
      const float d = (f[end] - 10000.0f) / 5000.0f;
      // The weight is 10^(-d^2) around 10 kHz with d in 5 kHz steps: 0.1 at 5 kHz and 1 at or
      // above 10 kHz. The boost is 30 dB times r times the weight.
      const float w = f[end] >= 10000.0f ? 1.0f : std::exp(-std::numbers::ln10_v<float> * d * d);
      m[end] += 30.0f * r * w;
      sum += std::max(0.0f, f[end + 1] - f[end]) * 30.0f * r * w;
    }
    // The boost's width-weighted sum, scaled down and taken off every boosted peak, keeps the
    // overall level in check. A full 30 dB boost across the whole band lowers every peak by 2.4
    // dB.
    const float lower = static_cast<float>(sum / halfRate_ * 0.08);
    for (int32_t i = 0; i < end; ++i) {
      if (f[i] > 0.0f) m[i] -= lower;
    }
  }
  return r;
}

VoicedFactors SynthInstance::ShapePeakLevels(int32_t frame, const FrameSlot& slot, const FrameParams& params,
                                             bool realtime, bool smooth, float limit) {
  CSMSFrame& out = outputFrame_;
  VoicedFactors factors;
  // Without peak arrays nothing changes and the default factors are returned; the non-EpR path
  // returns them too.
  if (!out.peakFrequencies || !out.peakMagnitudes) return factors;
  const CSMSFrame& a = reader_.FirstPairFrame();
  const CSMSFrame& b = reader_.SecondPairFrame();
  const float x = reader_.pairFraction;
  const float h = halfRate_;
  const bool epr = (out.mask & FrameBits::kEpR) != 0 && out.epRResonanceCount >= 1;
  if (!epr) {
    // No EpR model: the levels of the recorded harmonics, read along a curve over frequency.
    LevelCurve& curve = render_->curve;
    // The curve runs over frequency as a share of half the sample rate, with fixed ends at 0 and
    // 1.
    curve.Clear();
    curve.Set(0.0f, 0.0f);
    curve.Set(1.0f, 0.0f);
    // Between two pair frames (x above 1e-8, second frame pitched) the harmonics are matched by
    // index up to the shorter count and both frequency and level are interpolated. Example: x
    // 0.25, 200 and 220 Hz give 205 Hz.
    if (x > 1e-8f && FramePitchInCents(b) > -FLT_MAX) {
      const int32_t n = std::min(a.peakFrequencies ? a.peakCount : 0, b.peakFrequencies ? b.peakCount : 0);
      for (int32_t i = 0; i < n; ++i) {
        const float fa = a.peakFrequencies[i];
        const float fb = b.peakFrequencies[i];
        if (!(fa > 0.0f && fb > 0.0f)) continue;
        if (fa > limit || fb > limit) break;
        curve.Set((fa * (1.0f - x) + fb * x) / h, (1.0f - x) * a.peakMagnitudes[i] + x * b.peakMagnitudes[i]);
      }
    } else if (a.peakFrequencies && a.peakMagnitudes) {
      for (int32_t i = 0; i < a.peakCount; ++i) {
        const float f = a.peakFrequencies[i];
        if (f > limit) break;
        if (f > 0.0f) curve.Set(f / h, a.peakMagnitudes[i]);
      }
    }
    // The ends fall 3 dB below their neighbours.
    const size_t last = curve.Size() - 1;
    curve.LevelAt(0) = curve.LevelAt(1) - 3.0f;
    curve.LevelAt(last) = curve.LevelAt(last - 1) - 3.0f;
    // Real-time frames keep their levels above the limit; other frames read every peak from the
    // curve.
    for (int32_t i = 0; i < out.peakCount; ++i) {
      const float f = out.peakFrequencies[i];
      if (realtime && f > limit) break;
      if (f > 0.0f) out.peakMagnitudes[i] = curve.At(f / h);
    }
    return factors;
  }

  // The slope factor is taken before the loop that reads the model's levels.
  factors.slope = ExcitationSlopeFactor(frame, out, slot, params, smooth);
  const float shift = BlendedBreathCurve(frame, slot, params, smooth);
  factors.formant = shift;
  float resonanceLimit = 0.0f;
  out.GetResonanceLimit(&resonanceLimit, 0);
  const float ratio = transpositionRatio_;
  for (int32_t i = 0; i < out.peakCount; ++i) {
    const float f = out.peakFrequencies[i];
    if (!(f > 0.0f)) continue;
    if (f > limit) {
      // From the first peak above the limit on, every frequency is zeroed, which drops those
      // peaks.
      std::fill(out.peakFrequencies.data() + i, out.peakFrequencies.data() + out.peakCount, 0.0f);
      break;
    }
    float level = -FLT_MAX;
    float phase = 0.0f;
    out.GetSpectralValue(FormantWarp(shift, f), h, &level, &phase, 0, &resonanceLimit, 0, 2);
    // Example: ratio 1.5 and a 300 Hz fundamental also read the model at 200 Hz and keep the
    // larger level.
    if (i == 0 && ratio > 1.0f) {
      // A fundamental raised above the recording keeps at least the level the model has below it.
      float below = -FLT_MAX;
      out.GetSpectralValue(FormantWarp(shift, f / ratio), h, &below, &phase, 0, &resonanceLimit, 0, 2);
      level = std::max(level, below);
    }
    // No level from the model drops the peak by zeroing its frequency.
    if (level == -FLT_MAX) {
      out.peakFrequencies[i] = 0.0f;
    } else {
      out.peakMagnitudes[i] = level;
    }
  }
  // The brightness boost works on the levels just read from the model.
  factors.brightness = BrightnessBoost(frame, out, slot, params, true, smooth, limit);
  return factors;
}

void SynthInstance::CorrectNoteStart(int32_t frame, const FrameSlot& slot, float limit) {
  RenderState& state = *render_;
  CSMSFrame& out = outputFrame_;
  const NoteEvent* event = slot.event;
  if (frame > 0 && event != nullptr) {
    state.correctionsCleared = 0;
    const FrameSlot* before = timeline_ != nullptr ? timeline_->FrameSlotAt(frame - 1) : nullptr;
    // Stationary here is the kind of unit (one phoneme with a recording), not how it is read: a vowel
    // held longer than its recording is read back and forth and still leads on into the next vowel.
    const bool beforeStationary = before != nullptr && IsStationaryUnit(before->event);
    // At a note's first frame, a correction is taken when the previous note's last frame was
    // captured, the two units are not both stationary, and the event asks for a reset.
    if (frame == event->startFrame && state.noteEndCaptured != 0 && (!IsStationaryUnit(event) || !beforeStationary) &&
        event->transitionReset != 0) {
      CopyPeaksAndPitch(out, state.noteStart);
      const CSMSFrame& end = state.noteEnd;
      for (int32_t i = 0; i < RenderState::kCorrections; ++i) {
        float c = 0.0f;
        if (i < out.peakCount && i < end.peakCount && out.peakFrequencies[i] > 0.0f &&
            end.peakFrequencies[i] > 0.0f && !std::isnan(out.peakMagnitudes[i])) {
          // Each correction is the previous note's end level minus this start level for the same
          // harmonic, clamped to ±15 dB, so the new note starts where the last one ended.
          c = std::clamp(end.peakMagnitudes[i] - out.peakMagnitudes[i], -15.0f, 15.0f);
        }
        state.corrections[static_cast<size_t>(i)] = c;
      }
    }
  }
  // The corrections are applied on every frame, up to the shorter of the output, the stored start
  // and the correction table, and stop at the band limit.
  const int32_t n = std::min({out.peakCount, state.noteStart.peakCount, RenderState::kCorrections});
  for (int32_t i = 0; i < n; ++i) {
    if (out.peakFrequencies[i] > limit || state.noteStart.peakFrequencies[i] > limit) break;
    if (out.peakFrequencies[i] > 0.0f) out.peakMagnitudes[i] += state.corrections[static_cast<size_t>(i)];
  }
  for (float& c : state.corrections) {
    // Each frame keeps 85% of the correction, and below 0.1 dB it is cleared: 10 dB falls below
    // that after 29 frames.
    c *= 0.85f;
    if (std::fabs(c) < 0.1f) c = 0.0f;
  }
  // The last frame of a note is remembered for the next note's start.
  if (event != nullptr && event->endFrame == frame + 1) {
    // The captured end frame includes this frame's correction.
    CopyPeaksAndPitch(out, state.noteEnd);
    state.noteEndCaptured = 1;
  }
}

void SynthInstance::FillMinimumPhases(int kind) {
  RenderState& state = *render_;
  CSMSFrame& out = outputFrame_;
  const int32_t bins = binCount_;
  // m harmonics fit the bins. n is the smallest power of two above m + 1: m = 40 gives n = 64.
  const int32_t m = std::min(out.peakCount, (bins - 1) / 2);
  int32_t n = 1;
  if (m >= 0) {
    while (n <= m + 1) n *= 2;
  }
  float* c = state.cepstrum.data();
  const size_t used = std::min(state.cepstrum.size(), static_cast<size_t>(2 * n + 2));
  // The whole buffer is zeroed each frame. Without room or a processor, the minimum-phase term
  // stays 0 and phases come only from the period phase and the jitter.
  std::fill(c, c + state.cepstrum.size(), 0.0f);
  const bool room = static_cast<size_t>(2 * n + 2) <= state.cepstrum.size();
  if (room && mainProcessor_ != nullptr) {
    for (int32_t j = 1; j <= m; ++j) {
      if (out.peakFrequencies[j - 1] > 0.0f && out.peakMagnitudes[j - 1] != kMissing) {
        // Log magnitudes in nepers at the even slots, floored at -100 dB; missing peaks stay at 0.
        c[2 * j] = std::max(out.peakMagnitudes[j - 1], -100.0f) * kDecibelsToNeper;
      }
    }
    if (out.peakCount > 0 && out.peakFrequencies[0] > 0.0f) {
      // The zero-frequency slot takes the first harmonic's level plus 13 dB.
      c[0] = std::max(out.peakMagnitudes[0] + 13.0f, -100.0f) * kDecibelsToNeper;
    }
    // Log spectrum -> real cepstrum, folded onto the causal half, -> the minimum-phase log spectrum.
    mainProcessor_->InverseTransform(c, 2 * n);
    for (int32_t i = 1; i < n; ++i) {
      c[i] += c[2 * n - i];
      c[2 * n - i] = 0.0f;
    }
    mainProcessor_->ForwardTransform(c, 2 * n);
  }
  (void)used;

  const auto& table = state.jitter[static_cast<size_t>(kind)];
  const float amount = phonemeClassFactor_;
  const float phase = periodPhase_;
  for (int32_t l = 1; l <= out.peakCount; ++l) {
    const float f = out.peakFrequencies[l - 1];
    float jitter = 0.0f;
    if (amount > 0.0f && l >= 5 && l < RenderState::kJitterSize) {
      // Harmonics from the fifth up get table jitter scaled by frequency over 2000 Hz, held to
      // 1..4: a 6000 Hz harmonic gets three times the base.
      jitter = 2.0f * amount * table[static_cast<size_t>(l)] * std::min(std::max(f / 2000.0f, 1.0f), 4.0f);
    }
    if (f > 4000.0f) {
      // Above 4 kHz a fresh random offset within ±0.2 pi is added; its sequence restarts with
      // RefillJitter.
      jitter += (static_cast<float>(state.random.Next()) / tkz::platform::kRandomMax - 0.5f) * kTwoPi * 0.2f;
    }
    const float minimum = room && l <= n && 2 * l + 1 < 2 * bins ? c[2 * l + 1] : 0.0f;
    // The period phase times 2 pi times the harmonic number gives each harmonic a linear phase, to
    // which the minimum phase and the jitter are added.
    out.peakPhases[l - 1] = WrapPhase(phase * kTwoPi * static_cast<float>(l) + minimum + jitter);
  }
}

bool SynthInstance::BuildHarmonicMap(float limit) {
  RenderState& state = *render_;
  CSMSFrame& out = outputFrame_;
  const CSMSFrame& a = reader_.FirstPairFrame();
  const float pitch = PitchHz(out);
  const float ratio = transpositionRatio_;
  const int32_t sources = a.peakFrequencies && a.peakMagnitudes ? a.peakCount : 0;
  for (int32_t l = 0; l < RenderState::kMapSize; ++l) {
    HarmonicMapEntry& e = state.map[static_cast<size_t>(l)];
    // Each entry is reset first, so skipped harmonics keep the default fields.
    e = HarmonicMapEntry{};
    e.harmonic = l;
    if (l >= out.peakCount || limit <= static_cast<float>(l) * pitch || !(out.peakFrequencies[l] > 0.0f) ||
        out.peakFrequencies[l] >= limit || sources < 1) {
      continue;
    }
    int32_t q = l;
    if (l > 1) {
      // From the second harmonic on, the source harmonic is the output one times the ratio,
      // rounded: ratio 1.5 maps harmonic 4 to 6.
      q = std::max(1, static_cast<int32_t>(std::floor(static_cast<float>(l) * ratio + 0.5f)));
    }
    if (l > 0) {
      // A much louder neighbour is the harmonic the recording really has there.
      if (PeakPresent(a, q) && PeakPresent(a, q - 1) && a.peakMagnitudes[q] > a.peakMagnitudes[q - 1] + 10.0f) ++q;
      if (PeakPresent(a, q - 1) && PeakPresent(a, q - 2) && a.peakMagnitudes[q - 2] > a.peakMagnitudes[q - 1] + 10.0f) {
        --q;
      }
      // The index is held to the source's peaks after the neighbour shifts.
      q = std::clamp(q, 1, sources);
    }
    int32_t index = q - 1;
    while (index >= 0 && index < sources - 1 && !(a.peakFrequencies[index] > 0.0f)) ++index;
    e.index = index;
    e.harmonic = index + 1;
    if (l > 0 && index >= 0) {
      const float source = a.peakPhases ? a.peakPhases[index] : 0.0f;
      // The angle rotates the source peak's phase onto the output phase; the gain is the level gap
      // as a linear ratio: -20 dB over -26 dB gives 10^(6/20), about 2.0.
      e.angle = PhaseDifference(out.peakPhases[l - 1], source);
      e.cosine = std::cos(e.angle);
      e.sine = std::sin(e.angle);
      e.gain = std::pow(10.0f, (out.peakMagnitudes[l - 1] - a.peakMagnitudes[index]) / 20.0f);
      if (std::isnan(e.gain)) {
        // A NaN gain zeroes the spectrum and returns false, so the caller skips the transplant.
        SizeSpectrum(out, out.envelopeCount);
        return false;
      }
    }
  }
  return true;
}

void WeighSpectrum(float* re, float* im, const float* weights, int32_t n) {
  // Four entries a step, so that the compiler multiplies them with vector instructions (the same
  // products as one entry at a time).
  int32_t l = 0;
  for (; l + 4 <= n; l += 4) {
    float r[4];
    float m[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = re[l + k] * weights[l + k];
      m[k] = im[l + k] * weights[l + k];
    }
    for (int k = 0; k < 4; ++k) {
      re[l + k] = r[k];
      im[l + k] = m[k];
    }
  }
  // The remainder loop covers n not divisible by four: for n = 10, two blocks and then two single
  // entries.
  for (; l < n; ++l) {
    re[l] *= weights[l];
    im[l] *= weights[l];
  }
}

void TransplantHarmonicSpectrum(const CSMSFrame& a, const std::array<HarmonicMapEntry, 500>& map,
                                const TransplantSettings& settings, CSMSFrame& out) {
  static_assert(RenderState::kMapSize == 500, "the map of a render state");
  const float pitch = settings.pitch;
  const float source = settings.source;
  const int32_t bins = settings.bins;
  const int32_t recorded = std::min({a.envelopeCount, a.envelopeMagnitudes.capacity(), a.envelopePhases.capacity()});
  // No pitch, fewer than two recorded entries or fewer than two bins leaves the output spectrum
  // untouched.
  if (!(pitch > 0.0f) || recorded < 2 || bins < 2) return;
  const float* sourceRe = a.envelopeMagnitudes.data();
  const float* sourceIm = a.envelopePhases.data();
  float* re = out.envelopeMagnitudes.data();
  float* im = out.envelopePhases.data();
  const float ratio = settings.ratio;
  const float perHz = settings.perHz;
  // Only entries within this share of a cycle from a harmonic are filled: ratio 1 keeps all of
  // them, ratio 2 keeps those within 0.25.
  const float window = std::min(ratio / 2.0f, 0.5f) / ratio;
  const float step = settings.step;
  const float highest = static_cast<float>(std::min(bins, recorded) - 1);
  const bool realtime = settings.realtime;
  const HarmonicGainShaper* shaper = settings.shaper;
  const bool shaped = shaper != nullptr;
  const float limit = settings.limit;
  const float noise = settings.noise;
  // Harmonic position of entry l: l x step / perHz / pitch.
  const float perEntry = step / (perHz * pitch);
  const int32_t peaks = out.peakCount;
  for (int32_t l = 0; l < out.envelopeCount; ++l) {
    const float position = static_cast<float>(l) * perEntry;
    // Past harmonic 499 the map ends (and a huge position is never turned into an integer).
    if (!(position + 0.5f < static_cast<float>(RenderState::kMapSize))) break;
    // The output harmonic nearest the entry. It never falls as l grows (the position does not), so
    // once it is past the output frame's last peak no later entry has one either.
    const int32_t h = static_cast<int32_t>(position + 0.5f);
    if (h < 1) continue;
    if (h - 1 >= peaks) break;
    const HarmonicMapEntry& e = map[static_cast<size_t>(h)];
    if (!(e.index < a.peakCount && out.peakFrequencies[h - 1] > 0.0f && out.peakMagnitudes[h - 1] != kMissing)) {
      continue;
    }
    const float g = position - static_cast<float>(static_cast<int32_t>(position));
    float o;
    if (g < window) {
      // o stretches the distance from the harmonic by the ratio, so the source is read as far from
      // its own harmonic as the ratio scales it.
      o = g * ratio;
    } else if (g >= 1.0f - window) {
      o = 1.0f - (1.0f - g) * ratio;
    } else {
      continue;
    }
    float blended;
    if (g < 0.5f) {
      // Near the harmonic, blended follows o; toward the midpoint it moves halfway to g (8 g^4 =
      // 0.5 at g = 0.5), which joins neighbouring harmonics smoothly.
      blended = 8.0f * g * g * g * g * (g - o) + o;
    } else {
      const float r = 1.0f - g;
      blended = g + (1.0f - 8.0f * r * r * r * r) * (o - g);
    }
    // Exactly halfway belongs to neither side and is left as it is.
    if (blended == 0.5f) continue;
    const float centre = static_cast<float>(e.harmonic) * source;
    if (centre > limit) break;
    // The source bin is the mapped harmonic's centre plus the offset. Past halfway the offset is
    // negative, because the entry lies just below harmonic h.
    const float p = (source * (blended > 0.5f ? blended - 1.0f : blended) + centre) * perHz;
    float gain;
    if (e.index < 0) {
      // Unmapped harmonics take unit gain, or the shaper's output gain.
      gain = shaped ? shaper->outputGain : 1.0f;
    } else {
      gain = e.gain;
      if (shaped) {
        // Past the shaper's gain count an entry gets no gain.
        gain *= (l < shaper->count ? shaper->gains[static_cast<size_t>(l)] : 0.0f) * shaper->outputGain;
      }
    }
    // Sequenced frames add to the noise already filled, keeping room for its share; real-time
    // frames overwrite the entry.
    if (!realtime) gain *= 1.0f - noise;
    if (p >= 0.0f && p <= highest) {
      const int32_t i = static_cast<int32_t>(p);
      // Linear interpolation between neighbouring recorded bins, with the upper one held to the
      // last recorded entry.
      const int32_t next = std::min(i + 1, recorded - 1);
      const float t = p - static_cast<float>(i);
      const float vr = (sourceRe[i] + (sourceRe[next] - sourceRe[i]) * t) * gain;
      const float vi = (sourceIm[i] + (sourceIm[next] - sourceIm[i]) * t) * gain;
      // Complex multiplication by cos + i sin of the map angle.
      const float rotatedRe = vr * e.cosine - vi * e.sine;
      const float rotatedIm = vr * e.sine + vi * e.cosine;
      if (realtime) {
        re[l] = rotatedRe;
        im[l] = rotatedIm;
      } else {
        re[l] += rotatedRe;
        im[l] += rotatedIm;
      }
    }
    if (settings.scaleLoudness) {
      // Loudness scales every entry that reaches here, including those whose source bin was out of
      // range.
      re[l] *= settings.loudness;
      im[l] *= settings.loudness;
    }
  }
}

void SynthInstance::TransplantSpectrum(const FrameSlot& slot, float limit, float noise, bool realtime) {
  RenderState& state = *render_;
  const CSMSFrame& a = reader_.FirstPairFrame();
  TransplantSettings settings;
  settings.pitch = PitchHz(outputFrame_);
  settings.source = PitchHz(a);
  settings.ratio = transpositionRatio_;
  // Bins per hertz over half the sample rate.
  settings.perHz = static_cast<float>(binCount_ - 1) / halfRate_;
  settings.step = static_cast<float>(state.spectrumStep);
  settings.bins = binCount_;
  settings.limit = limit;
  settings.noise = noise;
  settings.realtime = realtime;
  // The gain shaper is used only for real-time voices with the shaper enabled; loudness scaling
  // only for sequenced slots with the flag.
  settings.shaper = realtime && state.shaper.enabled != 0 ? &state.shaper : nullptr;
  settings.scaleLoudness = !realtime && slot.flag != 0;
  settings.loudness = loudnessRatio_;
  TransplantHarmonicSpectrum(a, state.map, settings, outputFrame_);
}

bool SynthInstance::RenderHarmonicFrame(int32_t frame, const FrameSlot& slot, FrameParams& params, bool realtime) {
  if (render_ == nullptr || binCount_ < 2) return false;
  RenderState& state = *render_;
  CSMSFrame& out = outputFrame_;
  // The jitter tables start again with the engine's time (the loop clears the flag at frame 0).
  if (noiseRestart_ == 0) {
    state.RefillJitter();
    noiseRestart_ = 1;
  }
  // Step 1 fills every bin; after the first harmonic frame the step is 2 and half the bins plus
  // one are filled: 1025 bins give 513.
  const int32_t entries = state.spectrumStep == 1 ? binCount_ : (binCount_ - 1) / 2 + 1;
  SizeSpectrum(out, entries);
  const float pitch = PitchHz(out);
  float limit = halfRate_;
  if (realtime) {
    // Real-time voices are band-limited by the read detail: a share of the band or a number of harmonics.
    if (const FrameReadSettings* detail = reader_.ReadDetail()) {
      // Example: 22050 Hz times a scale of 0.5 gives 11025, and 200 Hz times 40 harmonics gives
      // 8000, so the limit is 8000.
      limit = std::min(halfRate_ * detail->detailScale, pitch * static_cast<float>(detail->detailSize));
    }
  }
  // The aspiration amount is a share of the frame (0..1): beyond it, the nearer end; not a number, none.
  // Unclamped, a negative amount would raise the transplanted spectrum and a NaN would fill it.
  const float marked = params.markedLevel;
  const float noise = realtime || !(marked > 0.0f) ? 0.0f : std::min(marked, 1.0f);
  // Level shaping and note-start correction need a pitched frame; the phases below are filled
  // either way.
  if ((out.mask & FrameBits::kPitch) != 0) {
    // Parameter smoothing runs only for sequenced frames without aspiration.
    const bool smooth = realtime ? false : noise <= 0.0f;
    const VoicedFactors factors = ShapePeakLevels(frame, slot, params, realtime, smooth, limit);
    if (!realtime) {
      state.noise.FillFrameNoise(&out, noise);
      state.shaper.noiseAmount = std::clamp(noise, 0.0f, 1.0f);
      ApplyVQMFrame(frame, out, slot, params, true);
      MixMultiphoneAudio(out, params, ControlCurveAt(kCurveDynamics, frame), factors);
    }
    CorrectNoteStart(frame, slot, limit);
  }
  FillMinimumPhases(realtime ? RenderState::kRealtimeJitter : RenderState::kSequencedJitter);
  state.currentEvent = slot.event;
  // A frame that is all aspiration keeps just its noise: no map, no transplant, no second
  // voice-quality pass, and the spectrum step stays unchanged.
  if (!realtime && noise >= 1.0f) return true;

  // A failed map skips the transplant, but the voice-quality effects still run.
  if (BuildHarmonicMap(limit)) {
    if (realtime) state.shaper.ShapeFrame(out, frame, pitch, VoiceParameterValue(kCurveBreathiness, frame));
    TransplantSpectrum(slot, limit, noise, realtime);
  }
  // The voice-quality effects, and their spectral weights.
  ApplyVQMFrame(frame, out, slot, params, false);
  if (!state.vqmWeights.empty()) {
    const int32_t n = std::min(out.envelopeCount, static_cast<int32_t>(state.vqmWeights.size()));
    WeighSpectrum(out.envelopeMagnitudes.data(), out.envelopePhases.data(), state.vqmWeights.data(), n);
  }
  state.spectrumStep = 2;
  return true;
}

bool SynthInstance::RenderUnitFrame(int32_t frame, const CSMSFrame& unit, const FrameSlot& slot, FrameParams& params,
                                    bool voiced) {
  if (mainProcessor_ == nullptr || render_ == nullptr) return false;
  CSMSFrame& first = reader_.FirstPairFrame();
  // The first pair frame is emptied and refilled with the unit's components; a pair fraction of 0
  // makes only this frame count.
  first.Free(FrameBits::kAll, 1, 0);
  first.mask = 0;
  unit.CopyComponentsTo(&first, FrameBits::kAll);
  // The flags that travel with the components (pitch in cents, compact forms) and the pitch value.
  first.mask = (first.mask & ~FrameBits::kFlags) | (unit.mask & FrameBits::kFlags);
  first.pitch = unit.pitch;
  reader_.pairFraction = 0.0f;
  outputFrame_.Free(FrameBits::kAll, 1, 0);
  outputFrame_.mask = 0;
  // Pitch, EpR set 0 and what travels with them, as the unit computation takes them from a pair frame.
  first.CopyTo(outputFrame_, 0x7f00680, 0);
  // The output frame's time comes from the frame index times the frame period.
  outputFrame_.time = frame * framePeriod_;
  TransposeUnitFrame(frame, outputFrame_, slot, params, 0.0f, 0, false);
  // The harmonic renderer needs a voiced unit with a pitch bit and a real pitch value; anything
  // else goes to the unvoiced renderer.
  const bool harmonic = voiced && (outputFrame_.mask & FrameBits::kPitch) != 0 && outputFrame_.pitch > -FLT_MAX;
  const bool rendered = harmonic ? RenderHarmonicFrame(frame, slot, params, IsRealtime())
                                 : RenderUnvoicedFrame(frame, slot, params);
  // Only a rendered frame is synthesized.
  if (rendered) mainProcessor_->SynthesizeFrame(outputFrame_, 1.0f);
  return rendered;
}

bool SynthInstance::RenderVoicedFrame(int32_t frame, const FrameSlot& slot, FrameParams& params) {
  // Sequenced voices: noise, voice quality and multiphone mixing, without the read-detail band
  // limit.
  return RenderHarmonicFrame(frame, slot, params, false);
}

bool SynthInstance::RenderRealtimeFrame(int32_t frame, const FrameSlot& slot, FrameParams& params) {
  // Real-time voices: band-limited by the read detail, with the gain shaper and no aspiration
  // noise.
  return RenderHarmonicFrame(frame, slot, params, true);
}

}  // namespace TKZ5
