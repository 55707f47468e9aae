// The ensemble driver of the voice-effect processor: several voices, each looping its own track with
// its own parameter set, transformed, phase-aligned, synthesised and mixed into one hop at a time.

#include <algorithm>
#include <cmath>
#include <vector>

#include "effects/driver_frame_values.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/time_mode.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/generic_track.h"

using NPW::CSMSFrame;
namespace Bits = NPW::FrameBits;

namespace {

using namespace tkz::effects;  // shared curve ids, ToInt, PitchHz, ScalePitch, ToSample

// Runs several voices side by side for a set number of hops. RunEnsemble keeps one
// EnsembleVoiceState per voice and fetches each voice's frame from its track at that voice's own
// time. It then calls RenderEnsembleFrame, which transforms every frame, sets or continues its
// peak phases against a per-voice open pitch period, adds its synthesis into one shared spectrum
// and turns that spectrum into one hop of output samples. After each hop, every voice's time
// advances by a step that its time-stretch settings may change. outputPosition is reset at the
// start of a run and advanced by one hop per render, and it is the clock the phase alignment
// measures periods against.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;

enum : uint32_t {
  kAttSinePerfectHarmonic = 48,
};

// Null when the voice has no track array or its index is negative.
const NPW::CSMSGenericTrack* TrackOf(const RenderEnsembleVoice& voice) {
  return voice.tracks != nullptr && voice.index >= 0 ? voice.tracks[voice.index] : nullptr;
}

}  // namespace

int64_t CVoiceEffectProcessor::RunEnsemble(int32_t count, const RenderEnsembleVoice* voices, const EnsembleRun& run) {
  // A null voices array or a negative count gives zero voices; the loop still renders hops with no
  // voice added until the budget or the stop flag ends it.
  const int32_t n = voices != nullptr ? std::max(count, 0) : 0;
  outputPosition = 0;
  std::vector<EnsembleVoiceState> states(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    EnsembleVoiceState& s = states[static_cast<size_t>(i)];
    // -1 marks that no pitch period is open; RenderEnsembleFrame opens one at the voice's first
    // voiced frame.
    s.periodStart = s.periodEnd = -1.0;
    s.synthFrame = std::make_unique<CSMSFrame>();
    s.frame = std::make_unique<CSMSFrame>();
    // A voice without its own parameters or track falls back to the transformer's parameters and
    // Nyquist value.
    s.params = voices[i].params != nullptr ? voices[i].params : transformer.params;
    const NPW::CSMSGenericTrack* track = TrackOf(voices[i]);
    s.nyquist = track != nullptr ? track->rate : transformer.nyquist;
    s.step = framePeriod;
    s.time = 0.0;
    s.voiced = 0;
  }

  int64_t hops = 0;
  // c starts at 1 and counts hops; it picks the pitch-jitter entry for stretched voices.
  for (int64_t c = 1; hops < run.hopBudget; ++c) {
    if (run.stop != nullptr && run.stop->load()) break;
    // Each voice's frame at its own position, its track starting again at its end.
    for (int32_t i = 0; i < n; ++i) {
      EnsembleVoiceState& s = states[static_cast<size_t>(i)];
      const NPW::CSMSGenericTrack* track = TrackOf(voices[i]);
      if (track == nullptr) continue;
      // Reaching the end restarts at 0 rather than carrying the overshoot: with duration 2.0 and
      // time 2.03, the next frame is read at 0.0.
      if (s.time >= track->duration) s.time = 0.0;
      double v = s.time;
      // Quantising reads the nearest stored frame: time 0.027 with track hop 0.01 reads at 0.03,
      // while s.time itself keeps 0.027 so the position does not drift.
      if (s.params->GetValue(kQuantizeTimeToFrame, s.time) != 0.0f && track->hop > 0.0) {
        v = std::round(s.time / track->hop) * track->hop;
      }
      track->GetFrame(v, *s.frame, NPW::FullComponentMask, hopSize, sampleRate,
                      static_cast<float>(2.0 * track->rate / sampleRate), 1);
      // A step other than the frame period means the voice is being stretched; its pitch is then
      // scaled by the jitter value for this hop.
      if (s.step != framePeriod) ScalePitch(*s.frame, PitchJitterTables::At(jitterTable, c));
    }

    RenderEnsembleFrame(n, states.data());
    ++hops;
    // The sink sees the processor after outputSamples holds the new hop.
    if (hopSink.deliver != nullptr) hopSink.deliver(hopSink.user, *this);

    for (int32_t i = 0; i < n; ++i) {
      EnsembleVoiceState& s = states[static_cast<size_t>(i)];
      // Voicing is read before Free releases the frame's components.
      const bool voiced = PitchHz(*s.frame) > 0.0f;
      s.frame->Free(NPW::FullComponentMask, 1);
      VoiceEffectParameters* p = s.params;
      // Only the constant time mode recomputes the step; in other modes the previous step is kept.
      if (p->timeMode == tkz::kliv::kTimeModeConstant) {
        // With frame period 0.01 and stretch 2 the step is 0.005, so each second of track lasts
        // two seconds of output.
        s.step = framePeriod / p->GetValue(VoiceEffectParameters::kTimeStretch, 0.0);
        // s.voiced still holds the previous hop's voicing here: after an unvoiced hop the time
        // snaps to a whole frame period (0.0237 becomes 0.02 with period 0.01) and moves at normal
        // speed.
        if (p->GetValue(VoiceEffectParameters::kNoUnvoicedTimeStretching, 0.0) != 0.0f && s.voiced == 0) {
          s.time = std::round(s.time / framePeriod) * framePeriod;
          s.step = framePeriod;
        }
      }
      // A stretch of 0 gives an infinite step and a negative stretch a negative one; both fall
      // back to the frame period, as does a NaN.
      if (!(s.step > 0.0) || !std::isfinite(s.step)) s.step = framePeriod;
      s.time += s.step;
      s.voiced = voiced ? 1 : 0;
    }
  }
  return hops;
}

int CVoiceEffectProcessor::RenderEnsembleFrame(int32_t count, EnsembleVoiceState* states) {
  const int32_t h = hopSize;
  // The second half of the overlap buffer moves to the front and the back half is cleared for this
  // hop's block.
  std::copy(overlapBuffer.begin() + h, overlapBuffer.begin() + 2 * h, overlapBuffer.begin());
  std::fill(overlapBuffer.begin() + h, overlapBuffer.begin() + 2 * h, 0.0f);
  std::fill(synthBuffer.begin(), synthBuffer.end(), 0.0f);
  const CSMSFrame& shifted = shifterFrames[0];
  const float shiftedPitch = PitchHz(shifted);
  // The synthesis lobe is half the FFT size when overlap is set and a quarter otherwise: with FFT
  // size 1024, 512 or 256.
  const int32_t lobe = Overlap() != 0.0f ? FftSize() / 2 : FftSize() / 4;

  for (int32_t i = 0; states != nullptr && i < count; ++i) {
    EnsembleVoiceState& s = states[i];
    if (!s.frame) continue;
    VoiceEffectParameters* p = s.params != nullptr ? s.params : transformer.params;
    CSMSFrame& f = *s.frame;
    // The frame time is read before the transformer runs and is the time at which every parameter
    // below is evaluated.
    const double at = f.time;
    transformer.Apply(&f, s.nyquist, nullptr, p);

    // Phase alignment against the voice's open period.
    if (p->GetValue(kPhaseAlign, at) != 0.0f) {
      const bool useAnalysis = p->GetValue(kPhaseAlignUseAnalysis, at) != 0.0f;
      if (!useAnalysis) f.Free(Bits::PeakPhases, 1);  // storage kept: the alignment refills it
      double pitch = PitchHz(f);
      // An unvoiced or NaN pitch closes the period, so the next voiced frame opens a fresh one.
      if (!(pitch > 0.0)) {
        s.periodStart = s.periodEnd = -1.0;
      } else {
        // When the shifter frame is voiced its pitch is averaged in: 200 Hz and 220 Hz give 210
        // Hz, a period of about 4.76 ms.
        if (shiftedPitch > 0.0f) pitch = (pitch + shiftedPitch) / 2.0;
        const double period = 1.0 / pitch;
        const double g = static_cast<double>(outputPosition) / sampleRate;
        const double boundary = p->GetValue(kPhaseAlignFrequencyPhaseChange, at);
        const double leftPhase = p->GetValue(kPhaseAlignLeftPhase, at);
        const double rightPhase = p->GetValue(kPhaseAlignRightPhase, at);
        const double rightFactor = p->GetValue(kPhaseAlignRightDeviationFactor, at);
        // Gives the phase for a harmonic at w Hz with offset b. The deviation envelope is read at
        // w / 22050; harmonics below the boundary frequency take the left phase plus the full
        // deviation, and the others take the right phase plus the deviation scaled by rightFactor.
        auto aligned = [&](double w, double b) {
          const double d = phaseDeviation.GetValue(w / 22050.0);
          return boundary > w ? leftPhase + b + d : rightPhase + b + rightFactor * d;
        };
        // Moves every nonzero peak onto an exact harmonic of the pitch; zero-frequency peaks stay
        // zero.
        auto makeHarmonic = [&] {
          if (!f.Has(Bits::PeakFrequencies)) return;
          for (int32_t k = 0; k < f.peakCount; ++k) {
            if (f.peakFrequencies[k] > 0.0f) f.peakFrequencies[k] = static_cast<float>((k + 1) * pitch);
          }
        };
        // First voiced frame: the period starts at the current output time, and phases, when
        // absent, are set with zero offset since no time has passed in the period.
        if (s.periodStart == -1.0) {
          s.periodStart = g;
          s.periodEnd = g + period;
          if (f.peakCount > 2 && !f.Has(Bits::PeakPhases)) {
            makeHarmonic();
            f.AllocatePeaks(f.peakCount, Bits::PeakPhases);
            for (int32_t k = 0; k < f.peakCount; ++k) f.peakPhases[k] = static_cast<float>(aligned((k + 1) * pitch, 0.0));
          }
        } else {
          // The open period keeps the length it was opened with; tau is the time since the latest
          // period start. With length 0.01 and frame period 0.005, m = 0.023 gives passed 2 and
          // tau 0.003. With m = 0.028 the remainder 0.008 lies within half a frame of the end, so
          // passed becomes 3 and tau is -0.002.
          const double length = s.periodEnd - s.periodStart;
          const double m = g - s.periodStart;
          double passed = length > 0.0 ? std::floor(m / length) : 0.0;
          if (m - passed * length > length - framePeriod / 2.0) passed += 1.0;
          const double tau = m - passed * length;
          if (f.peakCount > 2) {
            if (!f.Has(Bits::PeakPhases)) {
              // Peaks snap to harmonics only when this setting is exactly 1.
              if (p->GetValue(kAttSinePerfectHarmonic, at) == 1.0f) makeHarmonic();
              f.AllocatePeaks(f.peakCount, Bits::PeakPhases);
              const bool left = p->GetValue(kPhaseAlignLeft, at) != 0.0f;
              const bool right = p->GetValue(kPhaseAlignRight, at) != 0.0f;
              CSMSFrame& q = shifterFrames[0];
              const bool continuable = q.Has(Bits::PeakPhases) && q.Has(Bits::PeakFrequencies);
              for (int32_t k = 0; k < f.peakCount; ++k) {
                const double w = (k + 1) * pitch;
                const double b = kTwoPi * w * tau;
                const double frequency = f.Has(Bits::PeakFrequencies) ? f.peakFrequencies[k] : w;
                // A harmonic is aligned when alignment is on for its side of the boundary;
                // otherwise its phase is continued from the shifter frame.
                if ((boundary > w && left) || (!(boundary > w) && right)) {
                  f.peakPhases[k] = static_cast<float>(aligned(w, b));
                } else if (continuable && k < q.peakCount) {
                  // Continuation adds 2π times the frame period times the mean of the old and new
                  // frequencies. It writes back to q, which is shifterFrames[0] for every voice,
                  // so the next continuation, including another voice's in this same hop, starts
                  // from it.
                  const double phase = q.peakPhases[k] + kTwoPi * framePeriod * (q.peakFrequencies[k] + frequency) / 2.0;
                  f.peakPhases[k] = static_cast<float>(phase);
                  q.peakPhases[k] = static_cast<float>(phase);
                } else {
                  // The shifter frame does not hold this harmonic (it may hold none): aligned.
                  f.peakPhases[k] = static_cast<float>(aligned(w, b));
                }
              }
            } else if (f.Has(Bits::PeakFrequencies) && useAnalysis) {
              // Analysis phases are advanced by tau seconds at their own frequencies and wrapped.
              for (int32_t k = 0; k < f.peakCount; ++k) {
                f.peakPhases[k] = static_cast<float>(NPW::WrapPhase(f.peakPhases[k] + kTwoPi * f.peakFrequencies[k] * tau));
              }
            }
          }
          // Once whole periods have passed, the period start moves forward by them and the period
          // takes the current pitch's length, so a pitch change affects only the next period.
          if (passed > 0.0) {
            s.periodStart += passed * length;
            s.periodEnd = s.periodStart + period;
          }
        }
      }
    } else {
      // With alignment off, any open period is closed and the peaks lose their phases.
      s.periodStart = s.periodEnd = -1.0;
      f.Free(Bits::PeakPhases, 1);
    }

    // Synthesis of the voice into the hop's spectrum.
    const int32_t comb = ToInt(p->GetValue(kResCombFilter, at));
    const float f0 = PitchHz(f);
    // Unvoiced frames pass 0 as the fundamental.
    const float fund = f0 > 0.0f ? p->GetValue(kFreqSine, at) * f0 : 0.0f;
    const int32_t flags = ToInt(p->GetValue(VoiceEffectParameters::kType, 0.0));
    // Bit 2 of the type setting selects envelope synthesis and bit 1 sinusoidal synthesis; both
    // may add into the same spectrum.
    if ((flags & 2) != 0 && f.Has(Bits::EnvelopeArrays) && f.envelopeCount >= 1) {
      SynthesizeFromEnvelope(f, synthBuffer.data(), sampleRate, ToInt(2.0 * s.nyquist) / 2, lobe, comb, fund);
    }
    if ((flags & 1) != 0 && f.Has(Bits::PeakMagnitudes) && f.Has(Bits::PeakFrequencies) && s.synthFrame) {
      SynthesizeFrame(f, synthBuffer.data(), sampleRate, *s.synthFrame, lobe, h, Overlap(), 1.0f);
    }
    // The synth frame records this frame's time for the voice's next hop.
    if (s.synthFrame) s.synthFrame->time = f.time;
  }

  // The block back in time, windowed and overlap-added as the frame driver's.
  InverseTransform(synthBuffer.data(), FftSize());
  ApplySynthesisWindow(synthBuffer.data());
  OverlapAdd(synthBuffer.data(), overlapBuffer.data());
  for (int32_t j = 0; j < h; ++j) outputSamples[static_cast<size_t>(j)] = ToSample(overlapBuffer[static_cast<size_t>(j)]);
  // outputPosition advances by exactly one hop, which the phase alignment reads as g.
  outputPosition += h;
  ++frameCounter;
  return 0;
}
