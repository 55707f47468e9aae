// The spectrum stage of the per-frame voice transformation. A voiced frame becomes the sum of its lead
// voice and up to four extra voices (each through the frame transformation core), the delayed voices
// of earlier frames and an optional whisper or robot component; an unvoiced frame becomes a
// formant-shifted copy of its noise for the lead voice and phase-jittered copies for the extra or the
// six choir voices. Extra and choir voices may sound frames late through a ring of twelve delayed
// spectra. The result replaces the frame's envelope arrays as real and imaginary parts.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/fft/spectral_frame_core.h"
#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/region.h"

using NPW::CEnvelope;
using NPW::CSMSFrame;

namespace {

// Renders one frame's output spectrum and turns it back into levels. RenderFrameSpectrum clears
// the work and choir sums and then fills them. On a voiced frame it adds the lead and extra voices
// through TransformFrameCore; on an unvoiced frame it builds noise copies from the frame's own
// smoothed spectrum. It then adds the delayed slot now due, scales by the amp parameter and moves
// the ring one slot. The ring, frameTimeHistory and lastFactors persist between calls, so each
// frame depends on the frames before it. ComplexEnvelopeToLevels converts real and imaginary parts
// back into dB levels and phases.
constexpr uint32_t kWhisperId = 155;
constexpr uint32_t kSynthUnvoiced = 166;
constexpr uint32_t kLeadPanning = 189;
constexpr uint32_t kVoice1 = 194;  // voice k: + 10 k
constexpr uint32_t kVoice1Gain = 196;
constexpr uint32_t kVoice1TimbreMapping = 198;
constexpr double kTwoPi = 6.283185307179586;
// The breathy template frames the whisper reads: 175 frames from frame 170.
constexpr int32_t kBreathyFirst = 170;
constexpr int32_t kBreathyFrames = 175;

int32_t Truncate(double value) { return tkz::SpectralFrameCore::TruncateToInt32(value); }

// Both envelope arrays must be flagged present; the methods below that touch the arrays do nothing
// otherwise.
bool HasSpectrum(const CSMSFrame& frame) {
  return frame.Has(NPW::FrameBits::EnvelopeMagnitudes) && frame.Has(NPW::FrameBits::EnvelopePhases);
}

// The frame's pitch multiplied by a factor, in the unit the frame keeps it in.
void ScalePitch(CSMSFrame& frame, float factor) {
  // In Hz the pitch is multiplied. In cents the factor becomes an added interval, so factor 2 adds
  // 1200 and 0.5 subtracts 1200. A -FLT_MAX pitch or a non-positive factor leaves a cents pitch
  // unchanged.
  if ((frame.mask & NPW::FrameBits::PitchInCents) == 0) {
    frame.pitch *= factor;
  } else if (frame.pitch != -FLT_MAX && factor > 0.0f) {
    frame.pitch += static_cast<float>(1200.0 * std::log2(static_cast<double>(factor)));
  }
}

// Blends the fourth powers of jitterAt at the previous and the current index by frac, then
// subtracts one, so values of 1 give no jitter. Example: 1.0 and 1.1 with frac 0.5 give
// 0.5*(1.4641-1)+1-1 = 0.232. Without a function the jitter is 0.
float Jitter(double (*jitterAt)(int64_t), int64_t q, int64_t previous, float frac) {
  if (jitterAt == nullptr) return 0.0f;
  const float a = static_cast<float>(std::pow(jitterAt(previous), 4.0));
  const float b = static_cast<float>(std::pow(jitterAt(q), 4.0));
  return frac * (b - a) + a - 1.0f;
}

}  // namespace

// Each bin's magnitude becomes dB relative to 32768 (32768 gives 0 dB, 3276.8 gives -20 dB), and
// its atan2 angle becomes the phase. A zero or non-finite magnitude is floored at -200 dB and a
// non-finite phase becomes 0.
void CVoiceEffectProcessor::ComplexEnvelopeToLevels(CSMSFrame& frame) {
  if (!HasSpectrum(frame)) return;
  float* re = frame.envelopeMagnitudes.data();
  float* im = frame.envelopePhases.data();
  for (int32_t i = 0; i < frame.envelopeCount; ++i) {
    const double magnitude = std::hypot(static_cast<double>(re[i]), static_cast<double>(im[i]));
    const float phase = static_cast<float>(std::atan2(im[i], re[i]));
    re[i] = magnitude > 0.0 && std::isfinite(magnitude) ? static_cast<float>(20.0 * std::log10(magnitude / 32768.0))
                                                         : -200.0f;
    im[i] = std::isfinite(phase) ? phase : 0.0f;
  }
}

void CVoiceEffectProcessor::MarkEnvelopeAsSpectrum(CSMSFrame& frame) {
  // Only frames carrying both arrays get ResidualEnvelopeFlag.
  if (HasSpectrum(frame)) frame.mask |= NPW::FrameBits::ResidualEnvelopeFlag;
}

// Puts the choir pulse train back to its start; the unvoiced branch of RenderFrameSpectrum calls
// it on every frame while kChoirTemplateSynthesis is set.
void CVoiceEffectProcessor::ResetChoirPulseTrain() {
  choirPulseCount = 0;
  choirPulseSerial = 0;
  choirPatternOrigin = 0;
  choirRepetitions = 0;
  choirTemplateSettings[0] = 4;  // pattern length
  choirTemplateSettings[1] = 4;  // alternative length
  choirTemplateSettings[2] = 3;  // base length; the repetition limit keeps its value
}

void CVoiceEffectProcessor::RenderFrameSpectrum(CSMSFrame* frame, CSMSFrame* choir, const SpectrumStageInput& in) {
  // Cleared first so every early return below reports no complex spectrum; it is set to 3 or 1
  // only after the frame has been rewritten.
  complexSpectra = 0;
  if ((builtGroups & kSppGroup) == 0 || frame == nullptr || in.timbreMap == nullptr || in.sineShape == nullptr) return;
  if (!HasSpectrum(*frame)) return;
  const int32_t n = frame->envelopeCount;
  // The bin count must lie in 1..kSpectrumBins and nyquist must be positive; the negated test also
  // rejects a NaN nyquist.
  if (n < 1 || n > kSpectrumBins || !(in.nyquist > 0.0f)) return;
  VoiceEffectParameters* p = transformer.params;
  if (p == nullptr) return;
  const double t = frame->time;
  const float nyquist = in.nyquist;
  const CEnvelope& shape = spectralShape;
  const CEnvelope& timbreMap = *in.timbreMap;
  const CEnvelope& sineShape = *in.sineShape;
  const float amp = in.amp;
  float* mainRe = workMagnitudes.data();
  float* mainIm = workPhases.data();

  // The choir output needs its frame, its accumulators and the choir half of the delayed ring.
  const bool choirOn = choirEnabled != 0 && choir != nullptr && HasSpectrum(*choir) && !choirSpectrumRe.empty() &&
                       delayedSpectra.size() >= static_cast<size_t>(4 * choirDelayCount);
  // m is the choir frame's bin count capped at kSpectrumBins, or zero when the choir is off. Choir
  // sums and slots are used over m bins, but the voiced write-back stops at mc so it never passes
  // the main frame's n.
  const int32_t m = choirOn ? std::min(choir->envelopeCount, kSpectrumBins) : 0;
  const int32_t mc = std::min(n, m);  // bins the choir frame receives
  float* choirRe = choirOn ? choirSpectrumRe.data() : nullptr;
  float* choirIm = choirOn ? choirSpectrumIm.data() : nullptr;
  // Slot s keeps its real part at vector 2s and its imaginary part at 2s+1.
  auto slotRe = [this](int slot) { return delayedSpectra[static_cast<size_t>(2 * slot)].data(); };
  auto slotIm = [this](int slot) { return delayedSpectra[static_cast<size_t>(2 * slot + 1)].data(); };
  const int choirRing = choirDelayCount;  // the choir slots follow the main ones

  // A positive input pitch takes the voiced path; a zero or negative one takes the unvoiced path.
  if (in.inPitch > 0.0f) {
    // Spectral shape of the frame from its peaks.
    spectralShape.Reset();
    spectralShape.SetUniform(0);
    // Only frames with both peak arrays contribute. Each present peak places its magnitude at its
    // frequency as a fraction of nyquist, and the top end is pinned at -200 dB.
    const int32_t peaks = frame->Has(NPW::FrameBits::PeakFrequencies) && frame->Has(NPW::FrameBits::PeakMagnitudes)
                              ? frame->peakCount
                              : 0;
    for (int32_t i = 0; i < peaks; ++i) {
      const float f = frame->peakFrequencies[i];
      if (f > 0.0f) spectralShape.SetValue(f / nyquist, frame->peakMagnitudes[i]);
    }
    spectralShape.SetValue(1.0, -200.0f);
    spectralShape.SetValue(0.0, spectralShape.PointAt(1).value - 3.0f);

    // Where each harmonic's spectral region ends.
    int32_t* regionEnds = harmonicIndexes.data();
    // Harmonic i's region ends at the bin midway to the next present peak, searched over all
    // peaks, or five bins past its own bin when none follows; absent harmonics keep -1. Example
    // with n 513 and nyquist 22050: peaks at 200 and 400 Hz give (300/22050)*512+0.5 = 7.47, so
    // bin 7. The last peak, at 400 Hz, gives 9.29+5.5, so bin 14.
    const int32_t bounded = std::min(peaks, kMaxHarmonics);
    std::fill_n(regionEnds, kMaxHarmonics, -1);
    for (int32_t i = 0; i < bounded; ++i) {
      const float f = frame->peakFrequencies[i];
      if (!(f > 0.0f)) continue;
      float g = 0.0f;
      for (int32_t j = i + 1; j < peaks; ++j) {
        if (frame->peakFrequencies[j] > 0.0f) {
          g = frame->peakFrequencies[j];
          break;
        }
      }
      regionEnds[i] = g != 0.0f ? Truncate((0.5 * f + 0.5 * g) / nyquist * (n - 1) + 0.5)
                                : Truncate((n - 1) * static_cast<double>(f) / nyquist + 0.5 + 5.0);
    }

    // The lead voice's output, the due slot and the whisper or robot part all land in these sums,
    // so they start from zero each frame.
    std::fill_n(mainRe, n, 0.0f);
    std::fill_n(mainIm, n, 0.0f);
    if (choirOn) {
      std::fill_n(choirRe, m, 0.0f);
      std::fill_n(choirIm, m, 0.0f);
    }
    // amp adds its own dB to the frame gain: amp 0.5 adds -6.02 dB, and a non-positive amp gives
    // -200 dB.
    const float gainDb = amp > 0.0f ? in.gainDb + 20.0f * std::log10(amp) : -200.0f;
    const float pitch = frame->GetPitchHz();

    // Fields shared by the lead and the extra voices; each copy then sets its own pitch factor,
    // outputs, maps, gain, phase accumulator and voice index.
    CoreVoiceCall call;
    call.nyquist = nyquist;
    call.sourceF0 = pitch;
    call.source = frame;
    call.reference = frame;
    call.amplitudeEnvelope = &spectralShape;
    call.levelOffsetEnvelope = &sineShape;
    call.regionBounds = regionEnds;
    call.regionBoundCount = kMaxHarmonics;

    // Lead voice.
    if (p->GetValue(VoiceEffectParameters::kJXWLeadVoice, t) != 0.0f) {
      // globalLevelOffset is reset before every core call, and the lead gets a fresh identity map
      // from 0 to 1. Its harmonyFactor is the lead factor of the previous frame, or -1 after an
      // unvoiced one.
      globalLevelOffset = 0.0f;
      frequencyMap.Reset();
      frequencyMap.SetValue(0.0, 0.0f);
      frequencyMap.SetValue(1.0, 1.0f);
      CoreVoiceCall lead = call;
      lead.pitchFactor = in.pitchFactor;
      lead.outRe = mainRe;
      lead.outIm = mainIm;
      lead.whisperAmount = in.whisper;
      lead.robotAmount = in.robot;
      lead.mapEnvelope = &frequencyMap;
      lead.frequencyWarp = &timbreMap;
      lead.gainDb = gainDb;
      lead.breathAmount = in.breath;
      lead.phaseAccumulator = &mainPhase;
      lead.harmonyFactor = lastFactors[0];
      lead.voiceIndex = -1;
      lead.phaseAdvance = in.phaseAdvance;
      TransformFrameCore(lead);
    }

    // Extra voices, each into its delayed slot: voice k sounds k frames later.
    for (int k = 0; k < 4; ++k) {
      const float ratio = in.ratio[static_cast<size_t>(k)];
      // A voice needs a positive ratio and its own enable parameter; parameter ids step by 10 per
      // voice.
      if (!(ratio > 0.0f) || p->GetValue(kVoice1 + 10 * k, t) == 0.0f) continue;
      globalLevelOffset = 0.0f;
      const float g = p->GetValue(kVoice1Gain + 10 * k, t);
      // The voice gain in dB plus 6 dB per octave of ratio: gain 1 at ratio 2 gives +6 dB and at
      // ratio 0.5 gives -6 dB. A non-positive gain gives -200 dB.
      const float voiceDb = g > 0.0f ? 20.0f * std::log10(g) + 6.0f * std::log10(ratio) / std::log10(2.0f) : -200.0f;
      CEnvelope* warp = nullptr;
      // A voice without its own timbre mapping falls back to identityMap.
      p->GetParam(kVoice1TimbreMapping + 10 * k, &warp);
      outputFrame.Free(NPW::FullComponentMask, 1);
      CEnvelope& map = mapEnvelopes[static_cast<size_t>(k)];
      map.Reset();
      map.SetValue(0.0, 0.0f);
      map.SetValue(1.0, 1.0f);
      CoreVoiceCall voice = call;
      voice.pitchFactor = ratio;
      // Voice k writes into slot k, which the ring step brings to slot 0 after k frames, so voice
      // 0 is heard this frame.
      voice.outRe = slotRe(k);
      voice.outIm = slotIm(k);
      voice.mapEnvelope = &map;
      voice.frequencyWarp = warp != nullptr ? warp : &identityMap;
      voice.gainDb = voiceDb;
      voice.phaseAccumulator = &extraPhases[static_cast<size_t>(k)];
      voice.harmonyFactor = lastFactors[static_cast<size_t>(k + 1)];
      voice.voiceIndex = k;
      TransformFrameCore(voice);
    }

    // The delayed voices due now.
    for (int32_t i = 0; i < n; ++i) {
      mainRe[i] += slotRe(0)[i];
      mainIm[i] += slotIm(0)[i];
    }
    if (choirOn) {
      for (int32_t i = 0; i < m; ++i) {
        choirRe[i] += slotRe(choirRing)[i];
        choirIm[i] += slotIm(choirRing)[i];
      }
    }

    // Whisper (from the breathy template) or robot.
    const bool whisper = in.whisper > 1e-8f;
    const bool robot = !whisper && in.robot > 1e-8f;
    const CSMSFrame* breathy = nullptr;
    // Whisper wins over robot, and the breathy template must hold its whole range. The index
    // cycles with frameCounter, and the double modulo keeps it in range for negative counters:
    // frameCounter 180 reads frame 175 and -1 reads frame 344. A template frame without spectrum
    // arrays or bins gives no whisper.
    if (whisper && breathyRegion != nullptr && breathyRegion->FrameCount() >= kBreathyFirst + kBreathyFrames) {
      breathy = breathyRegion->FrameAt((frameCounter % kBreathyFrames + kBreathyFrames) % kBreathyFrames + kBreathyFirst);
      if (breathy != nullptr && (!HasSpectrum(*breathy) || breathy->envelopeCount < 1)) breathy = nullptr;
    }
    if (breathy != nullptr || robot) {
      // top is three times the output pitch. Whisper bins below it lose up to 30 dB linearly, and
      // bins below 5500 Hz lose up to another 20 dB. Example: pitch 200 and factor 1 give top 600,
      // so a 300 Hz bin loses 15 dB plus 18.9 dB from the 5500 Hz slope.
      const float top = 3.0f * in.pitchFactor * in.inPitch;
      // Both components are scaled by 1 - pan, so pan 1 silences whisper and robot in this output.
      const float pan = p->GetValue(kLeadPanning, t);
      const int32_t nb = breathy != nullptr ? breathy->envelopeCount : 0;
      for (int32_t i = 0; i < n; ++i) {
        const double x = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
        const float f = static_cast<float>(x * nyquist);
        const double xm = timbreMap.GetValue(x);
        const float s = shape.GetValue(xm);
        const float d = sineShape.GetValue(xm);
        if (breathy != nullptr) {
          // The whisper offset sums the sine shape and spectral shape at the warped position,
          // subtracts the breathiness envelope and nets -3 dB. It is added to the template bin's
          // own level, and that bin's phase is kept.
          float v = d + s + 5.0f - breathinessEnvelope.GetValue(x) - 8.0f;
          if (f < 5500.0f) v -= (5500.0f - f) * 20.0f / 5500.0f;
          if (top > f) v -= (top - f) * 30.0f / top;
          // The template's bin at the same frequency (its own bin count may differ from the frame's).
          const int32_t b = nb == n ? i : std::min(nb - 1, Truncate(x * (nb - 1) + 0.5));
          // Example: with nb 257 and n 513, bin 100 sits at x 0.195 and reads template bin 50.
          const float a = NPW::DbToAmplitude(v + breathy->envelopeMagnitudes[b]) * amp;
          mainRe[i] += std::cos(breathy->envelopePhases[b]) * a * (1.0f - pan);
          mainIm[i] += std::sin(breathy->envelopePhases[b]) * a * (1.0f - pan);
        } else {
          // Robot bins get the same value in both parts, so each bin's phase is pi/4. Below 1500
          // Hz the level drops linearly, by up to 25 dB at 0 Hz.
          float u = d + s + 5.0f;
          if (f < 1500.0f) u -= (1.0f - f / 1500.0f) * 25.0f;
          const float a = NPW::DbToAmplitude(u) * amp;
          mainRe[i] += a * (1.0f - pan);
          mainIm[i] += a * (1.0f - pan);
        }
      }
    }

    // Voiced output.
    float* outRe = frame->envelopeMagnitudes.data();
    float* outIm = frame->envelopePhases.data();
    for (int32_t i = 0; i < n; ++i) {
      outRe[i] = amp * mainRe[i];
      outIm[i] = amp * mainIm[i];
    }
    if (choirOn) {
      for (int32_t i = 0; i < mc; ++i) {
        choir->envelopeMagnitudes[i] = amp * choirRe[i];
        choir->envelopePhases[i] = amp * choirIm[i];
      }
    }
    // Kept for the next frame's harmonyFactor fields: index 0 for the lead, 1 to 4 for the extra
    // voices.
    lastFactors = {in.pitchFactor, in.ratio[0], in.ratio[1], in.ratio[2], in.ratio[3]};
    // The frame's pitch now reports the lead's output pitch.
    ScalePitch(*frame, in.pitchFactor);
  } else {
    // Read at time 0 rather than the frame time, as kWhisperId is below.
    if (p->GetValue(VoiceEffectParameters::kChoirTemplateSynthesis, 0.0) != 0.0f) ResetChoirPulseTrain();

    // Stretch factors of the shape: only a frame without any pitch moves its formants.
    float sLead = 1.0f;
    std::array<float, 4> s = {1.0f, 1.0f, 1.0f, 1.0f};
    // Examples: lead factor 0.5 gives 1.3, factor 2 gives 0.8, and any factor from 3.5 up gives
    // the 0.5 floor. Extra ratio 0.5 gives 1.05, while ratios of 1 or more keep 1. Reading the
    // shape at x times a factor above 1 moves its features down in frequency.
    if (in.inPitch == 0.0f) {
      if (in.pitchFactor < 1.0f && in.pitchFactor > 0.0f) sLead = (1.0f / in.pitchFactor - 1.0f) * 0.3f + 1.0f;
      if (in.pitchFactor > 1.0f) sLead = std::max(1.0f - (in.pitchFactor - 1.0f) * 0.2f, 0.5f);
      for (int k = 0; k < 4; ++k) {
        const float r = in.ratio[static_cast<size_t>(k)];
        if (r < 1.0f && r > 0.0f) s[static_cast<size_t>(k)] = (1.0f / r - 1.0f) * 0.05f + 1.0f;
      }
    }

    // The frame's own spectrum smoothed over 50 Hz steps.
    spectralShape.Reset();
    const float* magnitudes = frame->envelopeMagnitudes.data();
    const float* phases = frame->envelopePhases.data();
    if (n >= 2) {
      // step is the bin span of 50 Hz, at least one bin, and point j averages the bins within one
      // step of its centre. Example with n 513 and nyquist 22050: step is 1.161, so point 1
      // averages bins 0 to 2. The loop stops once a centre reaches the last bin, and 1.0 takes the
      // value of the point before last. With fewer than two bins the shape stays empty.
      const double step = std::max(1.0, (n - 1) / static_cast<double>(nyquist) * 50.0);
      for (int32_t j = 0;; ++j) {
        const double c = std::floor(j * step + 0.5);
        const int32_t lo = static_cast<int32_t>(std::max(0.0, c - step));
        const int32_t hi = static_cast<int32_t>(std::min(static_cast<double>(n - 1), c + step));
        double sum = 0.0;
        for (int32_t i = lo; i <= hi; ++i) sum += magnitudes[i];
        spectralShape.SetValue(j * step / (n - 1), static_cast<float>(sum / (hi - lo + 1)));
        if (c >= n - 1) break;
      }
      spectralShape.SetValue(1.0, spectralShape.PointAt(spectralShape.GetPointCount() - 2).value);
    }
    spectralShape.SetUniform(1);
    std::fill_n(mainRe, n, 0.0f);
    std::fill_n(mainIm, n, 0.0f);
    if (choirOn) {
      std::fill_n(choirRe, m, 0.0f);
      std::fill_n(choirIm, m, 0.0f);
    }

    // Repeats of one time turn the lead's phases further; the jitter moves by tenths of a step.
    int32_t repeats = 0;
    // Counts how many of the last five frame times (fewer while frameCounter is below 5) are not
    // earlier than this frame's. Two earlier calls at the same time give repeats 2, which triples
    // the lead phases.
    for (int32_t i = 0; i < std::min(frameCounter, 5); ++i) {
      if (frameTimeHistory[static_cast<size_t>(4 - i)] + 1e-8 > t) ++repeats;
    }
    // With kWhisperId set, the unvoiced level is a fifth of amp.
    const float ampU = p->GetValue(kWhisperId, 0.0) != 0.0f ? amp / 5.0f : amp;
    const float frac = static_cast<float>(frameCounter % 10) / 10.0f;
    // Without synthUnvoiced the shape is not read: the lead uses -200 dB in place of its stretched
    // shape, and the extra and choir voices sit at -100 dB.
    const bool synthUnvoiced = p->GetValue(kSynthUnvoiced, t) != 0.0f;

    if (stereoEnabled == 0) {
      if (p->GetValue(VoiceEffectParameters::kJXWLeadVoice, t) != 0.0f) {
        for (int32_t i = 0; i < n; ++i) {
          const double x = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
          const float e0 = shape.GetValue(x);
          const float e1 = synthUnvoiced ? shape.GetValue(x * sLead) : -200.0f;
          // The lead keeps the frame's own level plus the shape's change between the stretched and
          // plain positions, capped at +25 dB. The choir frame gets the same bins while i < m.
          const float a = NPW::DbToAmplitude(std::min(25.0f, e1 - e0) + magnitudes[i]) * ampU;
          float phi = phases[i];
          if (repeats > 0) phi *= static_cast<float>(repeats + 1);
          mainRe[i] = std::cos(phi) * a;
          mainIm[i] = std::sin(phi) * a;
          if (choirOn && i < m) {
            choirRe[i] = std::cos(phi) * a;
            choirIm[i] = std::sin(phi) * a;
          }
        }
      }
      for (int k = 0; k < 4; ++k) {
        if (p->GetValue(kVoice1 + 10 * k, t) == 0.0f) continue;
        const float g = p->GetValue(kVoice1Gain + 10 * k, t) * in.outLevel;
        int64_t q = jitterIndex[static_cast<size_t>(k)];
        // Index 0 becomes 1 so the previous index q - 1 is never negative.
        if (q == 0) q = 1;
        const float jit = Jitter(in.jitterAt, q, q - 1, frac);
        float* re = slotRe(k);
        float* im = slotIm(k);
        for (int32_t i = 0; i < n; ++i) {
          const double x = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
          // Adding 2*pi*f*jit to a bin at frequency f = x*nyquist delays the voice by jit seconds,
          // so each voice is a time-shifted copy of the noise.
          const double phi = phases[i] + x * kTwoPi * nyquist * jit;
          const float e = synthUnvoiced ? shape.GetValue(x * s[static_cast<size_t>(k)]) : -100.0f;
          const float a = NPW::DbToAmplitude(e) * g;
          // Added rather than written, since slot k may already hold contributions due in k
          // frames.
          re[i] += static_cast<float>(std::cos(phi) * a);
          im[i] += static_cast<float>(std::sin(phi) * a);
        }
      }
    } else {
      for (int v = 0; v < static_cast<int>(choirVoices.size()); ++v) {
        const ChoirVoice& voice = choirVoices[static_cast<size_t>(v)];
        // A delay of 1..choirDelayCount sends the voice to slot delay - 1, so delay 1 is heard
        // this frame; any other delay adds straight into the sums. Choir parts go to the matching
        // slot in the choir half.
        const bool delayed = voice.delay >= 1 && voice.delay <= choirDelayCount;
        float* re = delayed ? slotRe(voice.delay - 1) : mainRe;
        float* im = delayed ? slotIm(voice.delay - 1) : mainIm;
        float* cre = !choirOn ? nullptr : (delayed ? slotRe(choirRing + voice.delay - 1) : choirRe);
        float* cim = !choirOn ? nullptr : (delayed ? slotIm(choirRing + voice.delay - 1) : choirIm);
        // Each voice reads its own place in the 1289-entry jitter cycle. Voice 0 is offset by 85,
        // so frameCounter 100 gives index 185, and index 0 takes 1288 as its previous one.
        const int64_t q = (frameCounter + std::abs((v + 5) * (v + 17))) % 1289;
        const float jit = Jitter(in.jitterAt, q, q == 0 ? 1288 : q - 1, frac);
        for (int32_t i = 0; i < n; ++i) {
          const double x = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
          const double phi = phases[i] + x * kTwoPi * nyquist * jit;
          const float e = synthUnvoiced ? shape.GetValue(voice.formantWarp.GetValue(x)) : -100.0f;
          const float a = NPW::DbToAmplitude(e) * voice.gain;
          const float c = static_cast<float>(std::cos(phi)) * a;
          const float sn = static_cast<float>(std::sin(phi)) * a;
          // weightA feeds the main output and weightB the choir output; a weight of zero or less
          // skips that side.
          if (voice.weightA > 0.0) {
            re[i] += static_cast<float>(c * voice.weightA);
            im[i] += static_cast<float>(sn * voice.weightA);
          }
          if (cre != nullptr && voice.weightB > 0.0 && i < m) {
            cre[i] += static_cast<float>(c * voice.weightB);
            cim[i] += static_cast<float>(sn * voice.weightB);
          }
        }
      }
    }

    // Unvoiced output: the delayed voices due now, then the accumulated spectrum into the frame.
    for (int32_t i = 0; i < n; ++i) {
      frame->envelopeMagnitudes[i] = mainRe[i] + slotRe(0)[i];
      frame->envelopePhases[i] = mainIm[i] + slotIm(0)[i];
    }
    if (choirOn) {
      for (int32_t i = 0; i < m; ++i) {
        choir->envelopeMagnitudes[i] = choirRe[i] + slotRe(choirRing)[i];
        choir->envelopePhases[i] = choirIm[i] + slotIm(choirRing)[i];
      }
    }
    // Tells the next voiced frame's voices that there are no previous factors.
    lastFactors.fill(-1.0f);
  }

  // 3 with choir output, 1 without.
  complexSpectra = choirOn ? 3 : 1;

  // Output level of the main frame.
  const float a = p->GetValue(VoiceEffectParameters::kAmp, t);
  for (int32_t i = 0; i < n; ++i) {
    frame->envelopeMagnitudes[i] *= a;
    frame->envelopePhases[i] *= a;
  }

  // The ring moves one slot: slot 0, added above, comes back zeroed at its end.
  auto step = [this](int first, int32_t bins) {
    std::rotate(delayedSpectra.begin() + 2 * first, delayedSpectra.begin() + 2 * first + 2,
                delayedSpectra.begin() + 2 * (first + choirDelayCount));
    for (int part = 0; part < 2; ++part) {
      auto& last = delayedSpectra[static_cast<size_t>(2 * (first + choirDelayCount - 1) + part)];
      std::fill_n(last.begin(), bins, 0.0f);
    }
  };
  step(0, n);
  if (choirOn) step(choirRing, m);

  // Updated last so this frame's time counts in the next frame's repeat test; the newest time sits
  // at index 4.
  lastFrameTime = t;
  std::rotate(frameTimeHistory.begin(), frameTimeHistory.begin() + 1, frameTimeHistory.end());
  frameTimeHistory[4] = t;
}
