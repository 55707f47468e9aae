#pragma once

// Writes one frame's 16-bit samples into an engine's output block: the main output frame processor's
// hop, cross-faded with the audio of the sounding multiphone voices, plus the second processor's hop,
// limited to -32767 .. 32767. Afterwards every multiphone voice's fade state moves one step on.
//
//   MultiphoneVoiceMix* voices[] = {&klivVoice.mix};
//   WriteOutputBlock(block, main.Output(), second ? second->Output() : nullptr, main.Hop(),
//                    voices, voiced, /*muted=*/false, gain);
//
// Fade sequence of a voice: 1 starting (weight 0 for one frame), 5 fading in over one hop, 2 sounding,
// 3 fading out over one hop (set by the multiphone path), 0 silent. Guarantees: no allocation; at most
// the block's sample area is written (a hop longer than it is cut); a voice without audio is passed
// over.

#include <cstdint>
#include <span>

#include "api/output_block.h"

namespace TKZ5 {

// What the writer reads and drives of one multiphone voice.
struct MultiphoneVoiceMix {
  enum FadeState : int32_t {
    kSilent = 0,
    kStarting = 1,
    kSounding = 2,
    kFadingOut = 3,
    kFadingIn = 5,
  };

  int32_t fadeState = kSilent;
  float level = 0.0f;           // 0.5 or more replaces the engine's sample entirely
  uint8_t f0Only = 0;           // sounds only while the frame is voiced
  uint8_t sounding = 0;
  const float* audio = nullptr; // one hop of samples (not owned)
};

// Writes the block's tail (1 channel, 2 x hop bytes) and its samples: zeros when muted, else the mix
// described above, truncated toward zero. Returns the number of voices.
int WriteOutputBlock(OutputBlock& block, const int16_t* mainHop, const int16_t* secondHop, int32_t hop,
                     std::span<MultiphoneVoiceMix* const> voices, bool voiced, bool muted, float gain);

// The tail of one silent 256-sample frame and its 512 zero bytes.
void ClearOutputBlock(OutputBlock& block);

}  // namespace TKZ5
