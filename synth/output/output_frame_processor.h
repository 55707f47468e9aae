#pragma once

// Turns one rendered spectral frame into one hop of 16-bit output samples: the frame's spectrum (its
// envelope arrays as real and imaginary parts) is inverse-transformed, windowed and overlap-added at
// 50 percent into a running overlap buffer, and the finished first half becomes the hop's samples.
//
//   OutputFrameProcessor processor(&parameterSet, 44100.0f, 2);  // hop, window, FFT from the set
//   processor.SynthesizeFrame(frame, gain);                       // once per frame
//   const int16_t* samples = processor.Output();                  // Hop() samples, -32765 .. 32765
//
// Each call emits the second half of the previous frame plus the first half of the current one, so
// the output lags the frames by one hop. Guarantees: every buffer is made at construction and no call
// allocates; any frame (no spectrum, fewer or more entries than the FFT holds) is read within its own
// arrays and the spectrum buffer; samples are always limited to -32765 .. 32765 and rounded half away
// from zero.

#include <cstdint>

#include "base/fft/spectral_frame_processor.h"
#include "platform/aligned.h"

namespace TKZ5 {

class CSMSFrame;
class VoiceParameterSet;

// What an output frame processor keeps of its parameter set.
struct FrameSynthesisSettings {
  const VoiceParameterSet* parameters = nullptr;  // not owned
  int32_t lengthValue = 0;                        // "WindowSize" x 0.5, truncated
  float halfSampleRate = 0.0f;                    // "SamplingRate" x 0.5
};

class OutputFrameProcessor : public SpectralFrameProcessor {
 public:
  // Status of SynthesizeFrame for a set whose "Overlap" is 0: that placement of the frame would reach
  // before the overlap buffer, so such frames are not added (the previous frame's half is still
  // emitted).
  static constexpr int kOverlapZeroRefused = 1;

  // The frame processor part from the set (null: the processor's defaults), then the settings and the
  // zeroed spectrum (FFT size + 2 floats), overlap (2 x hop floats) and output (hop samples) buffers.
  OutputFrameProcessor(const VoiceParameterSet* parameters, float sampleRate, int32_t fftOversampling);
  ~OutputFrameProcessor();
  OutputFrameProcessor(const OutputFrameProcessor&) = delete;
  OutputFrameProcessor& operator=(const OutputFrameProcessor&) = delete;

  // Renders the frame with the gain into the output buffer: 0 (kOverlapZeroRefused, see above).
  int SynthesizeFrame(const CSMSFrame& frame, float gain);

  // Silences the processor: the output and overlap buffers become zero, so the next frame starts
  // without the previous one's second half.
  void Clear();

  int32_t Hop() const { return FrameSize(); }
  const int16_t* Output() const { return output_.get(); }
  int16_t* Output() { return output_.get(); }
  const float* OverlapBuffer() const { return overlap_.get(); }
  float* OverlapBuffer() { return overlap_.get(); }
  const float* SpectrumBuffer() const { return spectrum_.get(); }
  const FrameSynthesisSettings& Settings() const { return settings_; }

  // Limits a sample to -32765 .. 32765 and rounds it half away from zero (NaN gives 0).
  static int16_t ToOutputSample(float& value);

  // Writes the frame's spectrum into a zeroed buffer of FFT size + 2 values: bins 0 .. N - 1 for a
  // frame of N <= FFT size / 2 + 1 entries (bins 0 and N - 1 real, negated where the phase points
  // backward), every second entry for a frame of more (at most FFT size + 1 entries are read).
  void FillSpectrum(const CSMSFrame& frame, float* spectrum) const;
  // Whether every value is 0 (of either sign; a NaN is not).
  static bool IsSilent(const float* spectrum, int64_t length);

 private:

  FrameSynthesisSettings settings_;
  int64_t spectrumLength_ = 0;
  tkz::platform::AlignedArray<float> spectrum_;
  tkz::platform::AlignedArray<float> overlap_;
  tkz::platform::AlignedArray<int16_t> output_;
};

}  // namespace TKZ5
