/*
 * Mixes one hop of main-processor samples with the multiphone voices' audio and the second
 * processor's hop into a mono 16-bit output block. It then moves each voice's fade state one step
 * on. FadeAt gives a voice's weight at each sample, and ToBlockSample turns the mixed float into a
 * limited 16-bit value. The voices' state is read and written through the caller's
 * MultiphoneVoiceMix pointers, so each call advances every voice by one frame.
 */
#include "synth/output/output_block_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TKZ5 {

namespace {

// Clamping to ±32767 before the cast keeps every converted value inside int16_t.
constexpr float kBlockLimit = 32767.0f;
constexpr int32_t kSilentFrameSamples = 256;

// The weight of a voice's audio at sample i of the hop.
float FadeAt(int32_t state, int32_t i, int32_t hop) {
  // Linear ramps over the hop: with hop 256 and i 64, fading out gives 0.75 and fading in gives
  // 0.25. kStarting and kSilent fall to the default, weight 0.
  switch (state) {
    case MultiphoneVoiceMix::kSounding: return 1.0f;
    case MultiphoneVoiceMix::kFadingOut: return 1.0f - static_cast<float>(i) / static_cast<float>(hop);
    case MultiphoneVoiceMix::kFadingIn: return static_cast<float>(i) / static_cast<float>(hop);
    default: return 0.0f;
  }
}

int16_t ToBlockSample(float value) {
  // NaN is tested first because std::clamp would pass it through and the cast would be undefined.
  // Finite values are truncated toward zero, so -1.7 gives -1 and 40000 gives 32767.
  if (std::isnan(value)) return 0;
  return static_cast<int16_t>(std::clamp(value, -kBlockLimit, kBlockLimit));
}

}  // namespace

int WriteOutputBlock(OutputBlock& block, const int16_t* mainHop, const int16_t* secondHop, int32_t hop,
                     std::span<MultiphoneVoiceMix* const> voices, bool voiced, bool muted, float gain) {
  // A negative hop writes no samples, and a hop longer than the block is cut to kSampleSlots.
  // byteCount is two bytes per mono sample.
  const int32_t count = std::clamp(hop, 0, OutputBlock::kSampleSlots);
  block.channelCount = 1;
  block.byteCount = 2 * count;

  // In this branch no voice is mixed and the second hop is not added, but the fade states below
  // still advance.
  if (muted || mainHop == nullptr) {
    std::memset(block.samples, 0, sizeof(int16_t) * static_cast<size_t>(count));
  } else {
    if (!voiced) {
      // A voice that follows the pitch falls silent and starts again when the frame is voiced.
      for (MultiphoneVoiceMix* voice : voices) {
        if (voice != nullptr && voice->f0Only != 0 && voice->fadeState > 0) {
          voice->sounding = 0;
          voice->fadeState = MultiphoneVoiceMix::kStarting;
        }
      }
    }
    for (int32_t i = 0; i < count; ++i) {
      float d = mainHop[i];
      // Later voices cross-fade over the result of earlier ones.
      for (const MultiphoneVoiceMix* voice : voices) {
        if (voice == nullptr || voice->audio == nullptr || voice->fadeState <= 0) continue;
        if (voice->f0Only != 0 && (!voiced || voice->sounding == 0)) continue;
        // A level of 0.5 or more saturates the weight at the fade value. For example, level 0.25
        // while sounding gives g = 0.5. Only the voice's audio is scaled by gain.
        const float g = std::min(1.0f, 2.0f * voice->level) * FadeAt(voice->fadeState, i, hop);
        d = g * voice->audio[i] * gain + (1.0f - g) * d;
      }
      // The second hop is added after the cross-fades, so no voice weight attenuates it.
      if (secondHop != nullptr) d += secondHop[i];
      block.samples[i] = ToBlockSample(d);
    }
  }

  // This runs in every branch, including muted. A voice reset to kStarting by the unvoiced path
  // above is already moved to kFadingIn in the same call.
  for (MultiphoneVoiceMix* voice : voices) {
    if (voice == nullptr) continue;
    if (voice->fadeState == MultiphoneVoiceMix::kStarting) {
      voice->fadeState = MultiphoneVoiceMix::kFadingIn;
    } else if (voice->fadeState == MultiphoneVoiceMix::kFadingIn) {
      voice->fadeState = MultiphoneVoiceMix::kSounding;
    }
    // This runs after the step above, so a voice restarted here spends the next frame at kStarting
    // (weight 0) and fades in over the frame after that.
    if (voiced && voice->f0Only != 0 && voice->sounding == 0) {
      voice->sounding = 1;
      voice->fadeState = MultiphoneVoiceMix::kStarting;
    }
  }
  // Null entries are counted too.
  return static_cast<int>(voices.size());
}

void ClearOutputBlock(OutputBlock& block) {
  block.channelCount = 1;
  block.byteCount = 2 * kSilentFrameSamples;
  std::fill_n(block.samples, kSilentFrameSamples, int16_t{0});
}

}  // namespace TKZ5
