// Where the renderers meet the voice-quality effects. Until that part of the engine joins, no effect
// is active: each step leaves its frame exactly as it was given and reports the neutral outcome (a
// gain of 1).

#include "synth/synth_instance.h"
#include "synth/voiced_renderers.h"

namespace TKZ5 {

void SynthInstance::ApplyVQMFrame(int32_t /*frame*/, CSMSFrame& /*output*/, const FrameSlot& /*slot*/,
                                  const FrameParams& /*params*/, bool /*skip*/) {}

float SynthInstance::VQMGain(int32_t /*frame*/) const { return 1.0f; }

}  // namespace TKZ5
