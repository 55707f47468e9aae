#pragma once

// Synthetic singing for the test voices: a source-filter model of each phoneme (formant resonances over a
// sloped harmonic source, band noise for frication and bursts) turned, frame target by frame target, into
// both the 16-bit samples of a recording and the spectral-model frames that analyse them.
//
//   std::vector<FrameTarget> targets = ...;            // one per frame, frame g centred on sample 256·g
//   RenderedUnit unit = RenderUnit(targets, seed);     // unit.samples.size() == 256 * targets.size()
//
// What the frames say is what the samples are: a voiced frame's pitch (cents, bit 31) is the F0 of the
// samples around it, its peaks are the harmonics sounding there (frequency, level in dB of the 16-bit
// scale, phase at the frame centre), its resonance list and EpR set 0 are the formants and source slope
// that shaped them, feature word 3 is the mean square of the samples (x / 32768) over the 512 samples
// around the centre, word 6 the noise level in dB, word 134 the opening and word 135 the dynamics.
// Unvoiced frames carry pitch -FLT_MAX and no peaks. Voiced frames carry a phase curve (bit 37) of the
// first three harmonics' phases. Residual frames carry the pitch only. Everything is deterministic for a
// given seed.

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

// How one phoneme sounds when held.
struct PhonemeSound {
  bool voiced = true;
  bool plosive = false;       // a quiet closure, then a burst of noise at the end of its region
  std::array<Formant, 4> formants{};
  float voiceLevel = -22.0f;  // dB of the source at 0 Hz (EpR gain)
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

// A target holding the sound at a pitch and dynamics (the dynamics raise the voice by up to 12 dB).
FrameTarget HoldTarget(const PhonemeSound& sound, float pitch, float dynamics);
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
