// The steps of the render loop whose work belongs to other parts of the engine: vibrato, unit-frame
// transposition, the joins between units, timbre shaping, the fricative low cut, the voiced and
// unvoiced renderers and the planning trace. The loop and the unit computation call each at its place
// with the arguments it will need; until the part that does the work joins, each one leaves its frame
// exactly as it was given and reports the neutral outcome (no vibrato, nothing shaped, "not rendered"),
// so a started instance steps through its timeline and writes silent blocks.

#include "synth/synth_instance.h"

namespace TKZ5 {

void SynthInstance::TransposeUnitFrame(int32_t /*frame*/, CSMSFrame& /*output*/, const FrameSlot& /*slot*/,
                                       FrameParams& /*params*/, float /*vibrato*/, int /*withPitch*/,
                                       bool /*nested*/) {}

void SynthInstance::AttenuateFricativeLows(CSMSFrame& /*frame*/, const FrameSlot& /*slot*/) {}

bool SynthInstance::RenderRealtimeFrame(int32_t /*frame*/, const FrameSlot& /*slot*/, FrameParams& /*params*/) {
  return false;
}

bool SynthInstance::RenderVoicedFrame(int32_t /*frame*/, const FrameSlot& /*slot*/, FrameParams& /*params*/) {
  return false;
}

bool SynthInstance::RenderUnvoicedFrame(int32_t /*frame*/, const FrameSlot& /*slot*/, FrameParams& /*params*/) {
  return false;
}

// No trace file is ever opened by this engine yet.
void SynthInstance::TraceFrame(int32_t /*frame*/) {}

void SynthInstance::SetUpVQM() {}

void SynthInstance::DestroyMultiphoneVoices() {}

void SynthInstance::StartRenderers() {}

void SynthInstance::StopRenderers() {}

// The caches fill on the first fetch instead.
void SynthInstance::PreloadPhonemeFrames(int32_t /*bank*/, int32_t /*program*/) {}

}  // namespace TKZ5
