// The steps of the render loop whose work belongs to other parts of the engine: vibrato, the joins
// between units, timbre shaping and the planning trace. The loop and the unit computation call each at
// its place with the arguments it will need; until the part that does the work joins, each one leaves
// its frame exactly as it was given and reports the neutral outcome (no vibrato, nothing shaped).

#include "synth/synth_instance.h"

namespace TKZ5 {

// No vibrato voice is bound yet: nothing to choose from.
void SynthInstance::SelectVibrato(float /*firstKey*/, int32_t /*secondKey*/, int32_t /*id*/, float /*framePitch*/) {}

// The vibrato value in cents; 0 without a vibrato voice.
float SynthInstance::ComputeVibratoFrame(CSMSFrame& /*output*/, float /*depth*/, float /*rate*/) { return 0.0f; }

void SynthInstance::ResetVibratoPlayback() {}

bool SynthInstance::ComputeVibratoValue(int32_t /*frame*/, const FrameParams& /*params*/, float* value) {
  if (value != nullptr) *value = 0.0f;
  return false;
}

// No trace file is ever opened by this engine yet.
void SynthInstance::TraceFrame(int32_t /*frame*/) {}

void SynthInstance::BindVibratoVoice() {}

void SynthInstance::PreloadVibratos() {}

void SynthInstance::SetUpVQM() {}

void SynthInstance::DestroyMultiphoneVoices() {}

// The caches fill on the first fetch instead.
void SynthInstance::PreloadPhonemeFrames(int32_t /*bank*/, int32_t /*program*/) {}

}  // namespace TKZ5
