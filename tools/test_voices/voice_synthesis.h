#pragma once

// Synthetic singing for the test voices: a source-filter model of each phoneme (formant resonances over a
// sloped harmonic source, band noise for frication and bursts) turned, frame target by frame target, into
// both the 16-bit samples of a recording and the spectral-model frames that analyse them.
//
//   std::vector<FrameTarget> targets = ...;            // one per frame, frame g centred on sample 256·g
//   RenderedUnit unit = RenderUnit(targets, seed);     // unit.samples.size() == 256 * targets.size()
//
// What the frames say is what the samples are: a voiced frame's pitch (cents, bit 31) is the F0 of the
// samples around it; its EpR set 0 (excitation gain and slope, the formants as the resonance list, the
// source's own resonance as the EpR resonance) is the model the harmonics were made from: each harmonic
// at the frame's centre has exactly the level the engine reads from that model
// (TKZ5::CSMSFrame::GetSpectralValue); its peaks are those harmonics (frequency, level in dB of the 16-bit
// scale, phase at the frame centre). Feature word 3 is the mean square of the samples (x / 32768) over
// the 512 samples around the centre, word 6 the noise level in dB, word 134 the opening and word 135 the
// dynamics. Unvoiced frames carry pitch -FLT_MAX and no peaks. Voiced frames carry a phase curve (bit 37)
// of the first three harmonics' phases. Residual frames carry the pitch only. Everything is
// deterministic for a given seed.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sms/frame.h"

namespace tkz::testvoices {

inline constexpr int kHop = 256;
inline constexpr double kRate = 44100.0;

struct Formant {
  float frequency;  // Hz
  float bandwidth;  // Hz
  float level;      // dB
};

// The level of the vowel "a" at 440 Hz and middle dynamics: the EpR gain (dB of the 16-bit scale at
// 0 Hz) of its frames. Forte, at 220 Hz, it peaks near -6 dBFS, as a voice bank is recorded.
inline constexpr float kVoiceLevel = 2.4f;

// A level given in dB relative to kVoiceLevel as dB of the 16-bit scale (-200, silent, stays silent).
// Every voice and noise level of the test voices is given so, so all of them move with the voice.
float RelativeToVoice(float db);

// How one phoneme sounds when held.
struct PhonemeSound {
  bool voiced = true;
  bool plosive = false;       // a quiet closure, then a burst of noise at the end of its region
  std::array<Formant, 4> formants{};
  float voiceLevel = kVoiceLevel;  // dB of the source at 0 Hz (EpR gain)
  float noiseLevel = -200.0f; // dB of the band noise (frication, aspiration)
  float noiseCentre = 4000.0f;
  float opening = 0.5f;       // 0..1, stored as feature word 134
};

// The sound of a phoneme of the test dictionaries by name; formant frequencies scaled by `formantScale`
// (a second voice sounds other). Unknown names sound like silence.
PhonemeSound SoundOf(const std::string& name, float formantScale = 1.0f);

// What one frame should sound like.
struct FrameTarget {
  bool voiced = true;
  float pitch = 0.0f;          // cents (the F0 also when not voiced: where the voice resumes)
  float voiceLevel = -200.0f;  // dB; -200 silent
  std::array<Formant, 4> formants{};
  float noiseLevel = -200.0f;  // dB; -200 none
  float noiseCentre = 4000.0f;
  float dynamics = 0.6f;
  float opening = 0.5f;
  float gainOffset = 0.0f;     // dB added to the voice (a vibrato's level swing)
};

// How the voice's level follows its pitch and dynamics: a constant glottal pulse sung higher gives each
// harmonic 6 dB more per octave (the level change the engine's transposition makes, so a recording moved
// to another key sounds like the recording made there); the dynamics raise the voice by up to 12 dB.
inline constexpr float kLevelPerOctave = 6.0f;
inline constexpr float kLevelPerDynamics = 6.0f;
// The dB the voice gains at a pitch (cents re 440 Hz) over its level at 440 Hz.
float PitchLevel(float pitch);

// A target holding the sound at a pitch and dynamics.
FrameTarget HoldTarget(const PhonemeSound& sound, float pitch, float dynamics);
// The same sound as a timbre reference: its colour at that pitch without the level it gains there (the
// transposition adds that level itself, so a timbre model holding it too would count it twice).
FrameTarget TimbreTarget(const PhonemeSound& sound, float pitch, float dynamics);
// The blend of two targets (t = 0: a, 1: b); levels in dB, frequencies linearly.
FrameTarget BlendTargets(const FrameTarget& a, const FrameTarget& b, float t);

struct RenderedUnit {
  std::vector<std::unique_ptr<TKZ5::CSMSFrame>> frames;      // one per target
  std::vector<std::unique_ptr<TKZ5::CSMSFrame>> residuals;   // one per target: pitch and noise level only
  std::vector<int16_t> samples;                              // 256 per target
};

RenderedUnit RenderUnit(const std::vector<FrameTarget>& targets, uint32_t seed);

// One analysed frame of the held sound, without samples (timbre reference frames).
std::unique_ptr<TKZ5::CSMSFrame> AnalysedFrame(const FrameTarget& target);

// Hz of a pitch in cents relative to 440 Hz, and back.
double HzOfCents(double cents);
double CentsOfHz(double hz);

}  // namespace tkz::testvoices
