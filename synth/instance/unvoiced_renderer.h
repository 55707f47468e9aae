#pragma once

// Frames without a pitch (consonants, breath, silence): SynthInstance::RenderUnvoicedFrame
// (synth/instance/unvoiced_renderer.cpp) takes the complex spectrum of the current unit frame, shapes it for
// timbre and dynamics, lowers the low band of unvoiced fricatives and applies the loudness ratio; an
// articulation stretched well beyond its recording is resynthesised from the engine's noise table shaped
// by the unit frame's spectral envelope, so that a long consonant does not repeat one recorded frame.
// The rules it is made of, on their own:
//
//   frame scaled by UnvoicedDynamicsGain(0.3f);     // 1.5 dB below the level at dynamics 0.6
//   AttenuateLowBand(frame, 22050.0f);              // -50 dB below 500 Hz, back to 0 dB at 1 kHz
//   if (StretchResynthesisDue(region)) ...
//
// Guarantees: a frame without a spectrum stays silent through every step; nothing allocates per frame.

#include <cstdint>

namespace TKZ5 {

class CSMSFrame;

// Amplitude factor for the dynamics control d: 5 dB less per unit below 0.6, 2.5 dB more per unit above.
float UnvoicedDynamicsGain(float dynamics);

// Entries below 500 Hz times 10^(-50/20); from there a linear amplitude ramp reaching 1 at 1000 Hz.
void AttenuateLowBand(CSMSFrame& frame, float halfRate);

// A region of an articulation as the planner stretched it: its recorded frames start .. end - 1, the
// frames planned for it, whether it is the second phoneme's (odd) region and whether its phoneme is a
// plosive or an affricate.
struct StretchedRegion {
  int32_t start = 0;
  int32_t end = 0;
  int32_t planned = 0;
  bool odd = false;
  bool plosiveOrAffricate = false;
};
// Whether the region is resynthesised: stretched by at least 1.1 and by more than 2 frames, not a
// plosive or affricate, and either the second phoneme's, recorded over more than 3 frames, or
// stretched at least twice.
bool StretchResynthesisDue(const StretchedRegion& region);

}  // namespace TKZ5
