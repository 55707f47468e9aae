// Reads arbitrary bytes as the impulse-response collection of an analysis frame processor (the file
// named by its settings inside its data folder), then synthesises envelope spectra and peaks through
// the convolution when the response was taken.

#include <cstdint>
#include <vector>

#include "fuzz/kliv_scratch_folder.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/sms/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_kliv::WriteScratchFile("response.sms", data, size)) return 0;
  VoiceEffectParameters parameters;
  parameters.SetValue(VoiceEffectParameters::kImpulseResponse, 1.0f, 0.0);
  parameters.SetValue(VoiceEffectParameters::kFrameSize, 128.0f, 0.0);
  parameters.SetString(VoiceEffectParameters::kImpulseResponseFile, "response.sms");
  NPW::SpectralFrameProcessor processor(&parameters, 0, 1, fuzz_kliv::ScratchFolder().c_str());
  if (processor.ImpulseResponseFlag() == 0) return 0;

  NPW::CSMSFrame frame, previous;
  frame.AllocateEnvelope(129, NPW::FrameBits::EnvelopeArrays, 1);
  frame.AllocatePeaks(3, NPW::FrameBits::Peaks);
  frame.mask |= NPW::FrameBits::EnvelopeArrays | NPW::FrameBits::Peaks;
  frame.envelopeCount = 129;
  frame.peakCount = 3;
  for (int i = 0; i < 3; ++i) {
    frame.peakFrequencies[i] = 300.0f * (i + 1) + 7000.0f * i;
    frame.peakMagnitudes[i] = -20.0f;
  }
  std::vector<float> spectrum(2 * 128 + 2);
  for (int round = 0; round < 3; ++round) {
    processor.SynthesizeFromEnvelope(frame, spectrum.data(), 44100, 22050, 128, 0, 0.0f);
    processor.SynthesizeFromEnvelope(frame, spectrum.data(), 44100, 22050, 64, 1, 300.0f);
    processor.SynthesizeFrame(frame, spectrum.data(), 44100, previous, 128, 64, 50.0f, 1.0f);
  }
  return 0;
}
