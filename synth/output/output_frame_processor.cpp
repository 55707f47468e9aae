#include "synth/output/output_frame_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sms/frame.h"
#include "synth/parameters/voice_parameter_set.h"

namespace TKZ5 {

namespace {

constexpr float kOutputLimit = 32765.0f;
constexpr float kHalfPi = 1.5707964f;

// A spectrum entry whose phase points backward (|phase| >= pi/2) is stored as a negative real value.
float SignedReal(float re, float im) { return std::fabs(im) >= kHalfPi ? -re : re; }

}  // namespace

OutputFrameProcessor::OutputFrameProcessor(const VoiceParameterSet* parameters, float sampleRate,
                                           int32_t fftOversampling)
    : SpectralFrameProcessor(parameters != nullptr ? &parameters->ProcessorScalars() : nullptr, sampleRate,
                             fftOversampling) {
  settings_.parameters = parameters;
  const float windowSize = parameters != nullptr ? parameters->ProcessorScalars().windowSize : WindowFactor();
  settings_.lengthValue = static_cast<int32_t>(windowSize * 0.5f);
  settings_.halfSampleRate = (parameters != nullptr ? parameters->GetScalars().samplingRate : sampleRate) * 0.5f;
  // The windowed block takes 2 x hop values, which exceed FFT size + 2 for a window below two hops.
  spectrumLength_ = std::max<int64_t>(int64_t{FftSize()} + 2, 2 * int64_t{FrameSize()});
  spectrum_ = tkz::platform::MakeAlignedArray<float>(static_cast<size_t>(spectrumLength_));
  overlap_ = tkz::platform::MakeAlignedArray<float>(2 * static_cast<size_t>(FrameSize()));
  output_ = tkz::platform::MakeAlignedArray<int16_t>(static_cast<size_t>(FrameSize()));
}

OutputFrameProcessor::~OutputFrameProcessor() = default;

int16_t OutputFrameProcessor::ToOutputSample(float& value) {
  if (std::isnan(value)) {
    value = 0.0f;
    return 0;
  }
  if (value >= 0.0f) {
    value = std::min(value, kOutputLimit);
    return static_cast<int16_t>(value + 0.5f);
  }
  value = std::max(value, -kOutputLimit);
  return static_cast<int16_t>(value - 0.5f);
}

bool OutputFrameProcessor::IsSilent(const float* spectrum, int64_t length) {
  // A value is 0 of either sign when its bits but the sign are all clear (a NaN's are not). Sixteen
  // values are merged a step, which the compiler does with vector instructions.
  constexpr uint32_t kAllButSign = 0x7fffffffu;
  int64_t i = 0;
  for (; i + 16 <= length; i += 16) {
    uint32_t bits[16];
    std::memcpy(bits, spectrum + i, sizeof bits);
    uint32_t merged = 0;
    for (int k = 0; k < 16; ++k) merged |= bits[k];
    if ((merged & kAllButSign) != 0) return false;
  }
  for (; i < length; ++i) {
    if (spectrum[i] != 0.0f) return false;
  }
  return true;
}

void OutputFrameProcessor::FillSpectrum(const CSMSFrame& frame, float* spectrum) const {
  const int64_t fft = FftSize();
  // Entries beyond either array's storage are not read.
  int64_t n = std::min({frame.envelopeCount, frame.envelopeMagnitudes.capacity(), frame.envelopePhases.capacity()});
  const float* re = frame.envelopeMagnitudes.data();
  const float* im = frame.envelopePhases.data();
  if (re == nullptr || im == nullptr || n <= 0) return;

  spectrum[0] = SignedReal(re[0], im[0]);
  if (2 * n - 1 <= fft + 2) {
    // At most FFT size / 2 + 1 entries: one entry per bin, the last one real.
    if (n < 2) return;
    // Four entries a step, gathered first, so that the compiler interleaves them with vector
    // instructions.
    int64_t i = 1;
    for (; i + 4 <= n - 1; i += 4) {
      float pairs[8];
      for (int k = 0; k < 4; ++k) {
        pairs[2 * k] = re[i + k];
        pairs[2 * k + 1] = im[i + k];
      }
      for (int k = 0; k < 8; ++k) spectrum[2 * i + k] = pairs[k];
    }
    for (; i < n - 1; ++i) {
      spectrum[2 * i] = re[i];
      spectrum[2 * i + 1] = im[i];
    }
    spectrum[2 * (n - 1)] = SignedReal(re[n - 1], im[n - 1]);
    return;
  }
  // Twice the resolution: every second entry. Entries beyond FFT size + 1 are not read, so the last
  // real value always lands inside the buffer (at the Nyquist bin for FFT size + 1 entries).
  n = std::min(n, fft + 1);
  for (int64_t i = 1; i <= n / 2 - 2; ++i) {
    spectrum[2 * i] = re[2 * i];
    spectrum[2 * i + 1] = im[2 * i];
  }
  spectrum[n - 1] = SignedReal(re[n - 1], im[n - 1]);
}

void OutputFrameProcessor::Clear() {
  std::fill(overlap_.get(), overlap_.get() + 2 * FrameSize(), 0.0f);
  std::fill(output_.get(), output_.get() + FrameSize(), int16_t{0});
}

int OutputFrameProcessor::SynthesizeFrame(const CSMSFrame& frame, float gain) {
  const int64_t hop = FrameSize();
  float* overlap = overlap_.get();
  std::memmove(overlap, overlap + hop, sizeof(float) * static_cast<size_t>(hop));
  std::fill(overlap + hop, overlap + 2 * hop, 0.0f);

  int status = 0;
  if (Overlap() == 0.0f) {
    status = kOverlapZeroRefused;
  } else {
    float* spectrum = spectrum_.get();
    std::fill(spectrum, spectrum + spectrumLength_, 0.0f);
    FillSpectrum(frame, spectrum);
    // A silent spectrum (the effects' frame of a voice without effects) transforms to zeros, and zeros
    // times a finite gain change no sum they are added to (at most the sign of a zero): the transform
    // and the overlap-add are left out, and every output sample is the same.
    if (!std::isfinite(gain) || !IsSilent(spectrum, spectrumLength_)) {
      InverseTransformWindowed(spectrum);
      // The transform's last hop precedes the frame's origin: the frame is centred on the boundary
      // between the two halves of the overlap buffer.
      for (int64_t i = 0; i < hop; ++i) {
        overlap[i] += gain * spectrum[hop + i];
        overlap[hop + i] += gain * spectrum[i];
      }
    }
  }
  int16_t* out = output_.get();
  for (int64_t i = 0; i < hop; ++i) out[i] = ToOutputSample(overlap[i]);
  return status;
}

}  // namespace TKZ5
