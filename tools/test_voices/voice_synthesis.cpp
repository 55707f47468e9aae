#include "tools/test_voices/voice_synthesis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>

#include "base/curves/envelope.h"
#include "platform/random.h"
#include "sms/frame_layout.h"
#include "sms/resonance.h"

namespace tkz::testvoices {

namespace {

using TKZ5::CSMSFrame;
namespace Bits = TKZ5::FrameBits;

constexpr double kPi = 3.14159265358979323846;
constexpr float kHalfRate = static_cast<float>(kRate / 2.0);
// Harmonics above this are not sung (and not analysed).
constexpr double kTopFrequency = 4000.0;
// Source slope: level(f) = gain + depth x (exp(slope x f) - 1), as the EpR excitation describes it.
constexpr float kSlopeDepth = 30.0f;
constexpr float kSlope = -4.0e-4f;
// The source's own resonance (the EpR resonance of every voiced frame): a broad lift of the lowest
// harmonics, below the first formant of every phoneme.
constexpr Formant kSourceResonance = {200.0f, 300.0f, -8.0f};
// Feature words: energy, noise level, opening, dynamics (the sub-mask bit of word w < 11 is w - 1, of
// words 134 and 135 bits 16 and 17).
constexpr int kEnergyWord = 3;
constexpr int kNoiseWord = 6;
constexpr int kOpeningWord = 134;
constexpr int kDynamicsWord = 135;
constexpr uint32_t kFeatureItems = (1u << 2) | (1u << 5) | (1u << 16) | (1u << 17);
// Points of a voiced frame's phase curve: the first harmonics.
constexpr int kPhasePoints = 3;
constexpr float kSilent = -200.0f;

// The level in dB (of the 16-bit scale) of a harmonic at f that the frame's EpR model gives, read as the
// engine reads it; -200 where the target sings no harmonic. The samples sound exactly these levels at the
// frame's centre, so the model describes its recording.
float ModelLevel(const CSMSFrame& frame, const FrameTarget& t, double f) {
  if (!t.voiced || t.voiceLevel <= kSilent || f >= kTopFrequency) return kSilent;
  float level = kSilent;
  float phase = 0.0f;
  frame.GetSpectralValue(static_cast<float>(f), kHalfRate, &level, &phase, 0, nullptr, 0, 2);
  return std::max(level, kSilent);
}

double AmplitudeOf(float db) { return db <= kSilent ? 0.0 : 32768.0 * std::pow(10.0, db / 20.0); }

double NoiseAmplitude(const FrameTarget& t) {
  return t.noiseLevel <= kSilent ? 0.0 : 32768.0 * std::pow(10.0, t.noiseLevel / 20.0);
}

double WrapPhase(double phase) {
  phase = std::fmod(phase, 2.0 * kPi);
  if (phase > kPi) phase -= 2.0 * kPi;
  if (phase <= -kPi) phase += 2.0 * kPi;
  return phase;
}

std::unique_ptr<CSMSFrame> NewFrame(const FrameTarget& t, int peaks) {
  auto frame = std::make_unique<CSMSFrame>();
  TKZ5::FrameLayout layout;
  layout.mask = Bits::kPitch | Bits::kFeatureBlock | Bits::kResonanceList | Bits::kEpR;
  if (peaks > 0) layout.mask |= Bits::kPeaks | Bits::kFourthEnvelope;
  layout.peaks = peaks;
  layout.resonances = 4;
  layout.epRResonances = 1;
  frame->Allocate(layout, 1);
  frame->mask |= Bits::kPitchInCents;
  frame->pitch = t.voiced && peaks > 0 ? t.pitch : -FLT_MAX;
  for (int i = 0; i < 4 && i < frame->resonanceCount; ++i) {
    const Formant& f = t.formants[static_cast<size_t>(i)];
    frame->resonances[i]->Set(f.frequency, f.level, f.bandwidth);
  }
  frame->epRGain = t.voiced ? t.voiceLevel + t.gainOffset : kSilent;
  frame->epRSlopeDepth = kSlopeDepth;
  frame->epRSlope = kSlope;
  if (frame->epRResonanceCount > 0) {
    frame->epRResonances[0]->Set(kSourceResonance.frequency, kSourceResonance.level, kSourceResonance.bandwidth);
  }
  TKZ5::FrameFeatureBlock& features = *frame->featureBlock;
  features.subMask = kFeatureItems;
  features.Word(kNoiseWord) = t.noiseLevel;
  features.Word(kOpeningWord) = t.opening;
  features.Word(kDynamicsWord) = t.dynamics;
  return frame;
}

// The harmonics of a target below the top frequency.
int HarmonicCount(const FrameTarget& t) {
  if (!t.voiced || t.voiceLevel <= kSilent) return 0;
  return std::clamp(static_cast<int>(kTopFrequency / HzOfCents(t.pitch)), 1, 96);
}

void FillPeaks(CSMSFrame& frame, const FrameTarget& t, double fundamentalPhase) {
  const double f0 = HzOfCents(t.pitch);
  for (int k = 0; k < frame.peakCount; ++k) {
    const double f = f0 * (k + 1);
    frame.peakFrequencies[k] = static_cast<float>(f);
    frame.peakMagnitudes[k] = ModelLevel(frame, t, f);
    frame.peakPhases[k] = static_cast<float>(WrapPhase((k + 1) * fundamentalPhase));
  }
  if (frame.fourthEnvelope != nullptr) {
    const int n = kPhasePoints;
    frame.fourthEnvelope->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f,
                                n, 1, 0);
    for (int k = 0; k < n; ++k) {
      frame.fourthEnvelope->SetValueAt(k, static_cast<float>(WrapPhase((k + 1) * fundamentalPhase)));
    }
  }
}

// Two-pole band-pass around a centre, about 1.5 kHz wide, scaled to keep white noise near unit power.
struct Resonator {
  static constexpr double kRadius = 0.8;
  static double Feedback(double centre) { return 2.0 * kRadius * std::cos(2.0 * kPi * centre / kRate); }
  double y1 = 0.0;
  double y2 = 0.0;
  double Step(double x, double feedback) {
    const double y = (1.0 - kRadius) * 2.2 * x + feedback * y1 - kRadius * kRadius * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace

double HzOfCents(double cents) { return 440.0 * std::pow(2.0, cents / 1200.0); }
double CentsOfHz(double hz) { return 1200.0 * std::log2(hz / 440.0); }

PhonemeSound SoundOf(const std::string& name, float scale) {
  struct Entry {
    bool voiced;
    bool plosive;
    float f1, f2, f3, f4;
    float voice;
    float noise;
    float noiseCentre;
    float opening;
  };
  // Formants of an adult voice; levels fall with the formant number. Voice and noise levels are dB
  // relative to kVoiceLevel (the noise level is the band noise's RMS), so the consonants move with the
  // voice.
  static const std::map<std::string, Entry> kSounds = {
      {"a", {true, false, 750, 1200, 2600, 3500, 0, -200, 0, 0.9f}},
      {"i", {true, false, 300, 2250, 3000, 3700, -1, -200, 0, 0.2f}},
      {"u", {true, false, 350, 1250, 2300, 3300, -0.5f, -200, 0, 0.3f}},
      {"e", {true, false, 480, 1900, 2600, 3600, -1.5f, -200, 0, 0.5f}},
      {"o", {true, false, 500, 850, 2600, 3400, -2.5f, -200, 0, 0.6f}},
      {"n", {true, false, 250, 1500, 2500, 3400, -8, -200, 0, 0.1f}},
      {"g", {true, true, 250, 1700, 2400, 3300, -18, -20, 2000, 0.1f}},
      {"k", {false, true, 300, 1700, 2400, 3300, -200, -16, 2200, 0.1f}},
      {"s", {false, false, 300, 1600, 2600, 3500, -200, -18, 5500, 0.2f}},
      {"w", {true, false, 320, 750, 2300, 3300, -3, -200, 0, 0.3f}},
      {"r", {true, false, 420, 1300, 1700, 3300, -3, -200, 0, 0.4f}},
      {"z", {true, false, 280, 1600, 2600, 3500, -10, -24, 5000, 0.2f}},
      {"ts", {false, true, 300, 1700, 2600, 3500, -200, -18, 4800, 0.2f}},
      {"dz", {true, true, 280, 1700, 2600, 3500, -16, -18, 4500, 0.2f}},
      {"h", {false, false, 700, 1200, 2600, 3500, -200, -24, 1500, 0.7f}},
  };
  PhonemeSound sound;
  const auto found = kSounds.find(name);
  if (found == kSounds.end()) {
    // Silence: no voice, no noise; the formants of a neutral tract.
    sound.voiced = false;
    sound.voiceLevel = kSilent;
    sound.formants = {{{500 * scale, 100, 0}, {1500 * scale, 120, -6}, {2500 * scale, 150, -12}, {3500 * scale, 200, -18}}};
    sound.opening = 0.0f;
    return sound;
  }
  const Entry& e = found->second;
  sound.voiced = e.voiced;
  sound.plosive = e.plosive;
  sound.formants = {{{e.f1 * scale, 250, 0}, {e.f2 * scale, 250, -5}, {e.f3 * scale, 300, -12}, {e.f4 * scale, 400, -18}}};
  sound.voiceLevel = e.voiced ? RelativeToVoice(e.voice) : kSilent;
  sound.noiseLevel = RelativeToVoice(e.noise);
  sound.noiseCentre = e.noiseCentre;
  sound.opening = e.opening;
  return sound;
}

float RelativeToVoice(float db) { return db <= kSilent ? kSilent : kVoiceLevel + db; }

float PitchLevel(float pitch) { return kLevelPerOctave * pitch / 1200.0f; }

FrameTarget HoldTarget(const PhonemeSound& sound, float pitch, float dynamics) {
  FrameTarget t;
  t.voiced = sound.voiced;
  t.pitch = pitch;
  t.voiceLevel = sound.voiced ? sound.voiceLevel + kLevelPerDynamics * (dynamics - 0.5f) + PitchLevel(pitch) : kSilent;
  t.formants = sound.formants;
  t.noiseLevel = sound.noiseLevel;
  t.noiseCentre = sound.noiseCentre;
  t.dynamics = dynamics;
  t.opening = sound.opening;
  return t;
}

FrameTarget TimbreTarget(const PhonemeSound& sound, float pitch, float dynamics) {
  FrameTarget t = HoldTarget(sound, pitch, dynamics);
  if (t.voiced) t.voiceLevel -= PitchLevel(pitch);
  return t;
}

FrameTarget BlendTargets(const FrameTarget& a, const FrameTarget& b, float t) {
  auto mix = [t](float x, float y) { return x + (y - x) * t; };
  FrameTarget out = t < 0.5f ? a : b;
  out.pitch = mix(a.pitch, b.pitch);
  // A level that is silent on one side fades from 40 dB down rather than from -200 dB.
  auto mixLevel = [&](float x, float y) {
    if (x <= kSilent && y <= kSilent) return kSilent;
    const float lx = x <= kSilent ? y - 40.0f : x;
    const float ly = y <= kSilent ? x - 40.0f : y;
    return mix(lx, ly);
  };
  out.voiced = a.voiced || b.voiced;
  out.voiceLevel = mixLevel(a.voiced ? a.voiceLevel : kSilent, b.voiced ? b.voiceLevel : kSilent);
  if ((!a.voiced && t < 0.15f) || (!b.voiced && t > 0.85f)) {
    out.voiced = false;
    out.voiceLevel = kSilent;
  }
  out.noiseLevel = mixLevel(a.noiseLevel, b.noiseLevel);
  out.noiseCentre = mix(a.noiseCentre, b.noiseCentre);
  for (size_t i = 0; i < out.formants.size(); ++i) {
    out.formants[i] = {mix(a.formants[i].frequency, b.formants[i].frequency),
                       mix(a.formants[i].bandwidth, b.formants[i].bandwidth),
                       mix(a.formants[i].level, b.formants[i].level)};
  }
  out.dynamics = mix(a.dynamics, b.dynamics);
  out.opening = mix(a.opening, b.opening);
  out.gainOffset = mix(a.gainOffset, b.gainOffset);
  return out;
}

RenderedUnit RenderUnit(const std::vector<FrameTarget>& targets, uint32_t seed) {
  RenderedUnit unit;
  const size_t frames = targets.size();
  const size_t total = frames * kHop;
  unit.samples.assign(total, 0);
  if (frames == 0) return unit;
  platform::SeedRandom(seed);

  int harmonics = 0;
  for (const FrameTarget& t : targets) harmonics = std::max(harmonics, HarmonicCount(t));
  // The frames first: each one's EpR model gives the harmonic amplitudes at its centre.
  for (const FrameTarget& t : targets) unit.frames.push_back(NewFrame(t, HarmonicCount(t)));
  // Per frame: the harmonic amplitudes and the noise amplitude; samples between frame centres blend them.
  std::vector<double> amplitudes(frames * static_cast<size_t>(harmonics), 0.0);
  std::vector<double> noise(frames);
  std::vector<double> fundamental(frames);
  std::vector<double> feedback(frames);
  for (size_t g = 0; g < frames; ++g) {
    const double f0 = HzOfCents(targets[g].pitch);
    fundamental[g] = f0;
    feedback[g] = Resonator::Feedback(targets[g].noiseCentre);
    for (int k = 0; k < harmonics; ++k) {
      amplitudes[g * harmonics + k] = AmplitudeOf(ModelLevel(*unit.frames[g], targets[g], f0 * (k + 1)));
    }
    noise[g] = NoiseAmplitude(targets[g]);
  }

  std::vector<double> framePhase(frames, 0.0);
  std::vector<double> signal(total, 0.0);
  std::vector<double> current(static_cast<size_t>(harmonics) + 1);
  double phase = 0.0;
  Resonator resonator;
  for (size_t n = 0; n < total; ++n) {
    const size_t g = n / kHop;
    const size_t h = std::min(g + 1, frames - 1);
    const double w = static_cast<double>(n % kHop) / kHop;
    if (n % kHop == 0) framePhase[g] = phase;
    // sin(k x phase) by the Chebyshev recurrence.
    double value = 0.0;
    if (harmonics > 0) {
      const double s1 = std::sin(phase);
      const double twoCos = 2.0 * std::cos(phase);
      double previous = 0.0;
      double sine = s1;
      for (int k = 0; k < harmonics; ++k) {
        const double a = amplitudes[g * harmonics + k] * (1.0 - w) + amplitudes[h * harmonics + k] * w;
        value += a * sine;
        const double next = twoCos * sine - previous;
        previous = sine;
        sine = next;
      }
    }
    const double noiseAmplitude = noise[g] * (1.0 - w) + noise[h] * w;
    const double white = (platform::NextRandom() / 16383.5 - 1.0) * 1.7320508;  // unit power
    const double band = resonator.Step(white, feedback[g]);
    value += noiseAmplitude * band;
    signal[n] = value;
    // The F0 glides linearly between frame centres (within a hop that is the glide in cents to far
    // below a cent).
    const double f0 = fundamental[g] + (fundamental[h] - fundamental[g]) * w;
    phase += 2.0 * kPi * f0 / kRate;  // below pi a sample: one wrap at most
    if (phase > kPi) phase -= 2.0 * kPi;
  }
  for (size_t n = 0; n < total; ++n) {
    unit.samples[n] = static_cast<int16_t>(std::lround(std::clamp(signal[n], -32767.0, 32767.0)));
  }

  for (size_t g = 0; g < frames; ++g) {
    const FrameTarget& t = targets[g];
    CSMSFrame* frame = unit.frames[g].get();
    FillPeaks(*frame, t, framePhase[g]);
    // Energy of the samples the frame analyses: 512 around its centre.
    const int64_t centre = static_cast<int64_t>(g) * kHop;
    double sum = 0.0;
    int counted = 0;
    for (int64_t i = centre - kHop; i < centre + kHop; ++i) {
      if (i < 0 || i >= static_cast<int64_t>(total)) continue;
      const double x = unit.samples[static_cast<size_t>(i)] / 32768.0;
      sum += x * x;
      ++counted;
    }
    frame->featureBlock->Word(kEnergyWord) = counted > 0 ? static_cast<float>(sum / counted) : 0.0f;

    auto residual = std::make_unique<CSMSFrame>();
    TKZ5::FrameLayout layout;
    layout.mask = Bits::kPitch;
    residual->Allocate(layout, 1);
    residual->mask |= Bits::kPitchInCents;
    residual->pitch = frame->pitch;
    unit.residuals.push_back(std::move(residual));
  }
  return unit;
}

std::unique_ptr<TKZ5::CSMSFrame> AnalysedFrame(const FrameTarget& target) {
  auto frame = NewFrame(target, HarmonicCount(target));
  FillPeaks(*frame, target, 0.0);
  // A held harmonic sound: the mean square is half the sum of the squared amplitudes.
  double sum = 0.0;
  for (int k = 0; k < frame->peakCount; ++k) {
    const double a = std::pow(10.0, frame->peakMagnitudes[k] / 20.0);
    sum += 0.5 * a * a;
  }
  frame->featureBlock->Word(kEnergyWord) = static_cast<float>(sum);
  return frame;
}

}  // namespace tkz::testvoices
