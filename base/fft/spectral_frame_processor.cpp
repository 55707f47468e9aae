#include "base/fft/spectral_frame_processor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "synth/parameters/voice_parameter_scalars.h"

namespace TKZ5 {

namespace {

using tkz::platform::AlignedCalloc16;
using tkz::platform::DFTI_BACKWARD_SCALE;
using tkz::platform::DFTI_FORWARD_SCALE;

// Settings of a processor built without a parameter set.
constexpr int32_t kDefaultFrameSize = 128;
constexpr uint8_t kDefaultWindowType = 11;
constexpr float kDefaultWindowFactor = 2.0f;
constexpr int32_t kDefaultOverlap = 50;

// The caller's array in *slot, or a new zeroed one of `count` floats stored there.
float* ArrayInSlot(float** slot, int64_t count) {
  if (*slot == nullptr) {
    *slot = static_cast<float*>(AlignedCalloc16(static_cast<size_t>(count), sizeof(float)));
    if (*slot == nullptr) throw std::bad_alloc();
  }
  return *slot;
}

}  // namespace

int32_t SpectralFrameProcessor::AnalysisFftSize(int n, float oversampling) {
  const float excess = static_cast<float>(n - 1) * oversampling - 1.0f;
  if (!(excess >= 1.0f)) return 0;
  if (excess >= static_cast<float>(tkz::SpectralFrameCore::kMaxFftSize)) return tkz::SpectralFrameCore::kMaxFftSize;
  const uint32_t e = static_cast<uint32_t>(excess);
  const uint32_t size = std::bit_floor(e) << 1;  // smallest power of two above e
  return static_cast<int32_t>(std::min<uint32_t>(size, tkz::SpectralFrameCore::kMaxFftSize));
}

SpectralFrameProcessor::SpectralFrameProcessor(int32_t frameSize, uint8_t windowType, float windowFactor,
                                               int32_t overlap, float sampleRate, int32_t fftOversampling)
    : SpectralFrameCore(tkz::windows::WindowFamily::kEngine),
      sampleRate_(sampleRate),
      fftOversampling_(fftOversampling) {
  windowType_ = windowType;
  windowFactor_ = windowFactor;
  Configure(frameSize, windowType, windowFactor, overlap);
}

SpectralFrameProcessor::SpectralFrameProcessor(const VoiceParameterScalars* parameters, float sampleRate,
                                               int32_t fftOversampling)
    : SpectralFrameCore(tkz::windows::WindowFamily::kEngine),
      sampleRate_(sampleRate),
      fftOversampling_(fftOversampling) {
  int32_t frameSize = kDefaultFrameSize;
  uint8_t windowType = kDefaultWindowType;
  float windowFactor = kDefaultWindowFactor;
  int32_t overlap = kDefaultOverlap;
  uint8_t configuredType = windowType;
  if (parameters != nullptr) {
    frameSize = parameters->frameSize;
    windowType = static_cast<uint8_t>(parameters->windowType);
    windowFactor = parameters->windowSize;
    overlap = TruncateToInt32(parameters->overlap);
    // Pulse synthesis resynthesises without a window; the stored type stays the set's.
    configuredType = parameters->pulseSynthesis != 0 ? static_cast<uint8_t>(kWindowUnit) : windowType;
  }
  windowType_ = windowType;
  windowFactor_ = windowFactor;
  Configure(frameSize, configuredType, windowFactor, overlap);
}

SpectralFrameProcessor::~SpectralFrameProcessor() { FreeMainPlans(); }

void SpectralFrameProcessor::Configure(int32_t frameSize, uint8_t windowType, float windowFactor,
                                       int32_t overlap) {
  SetGeometry(frameSize, windowFactor, static_cast<float>(overlap));
  BuildWindows(windowType, windowLength_, frameSize_, overlap);
  CreateDescriptors();
}

int SpectralFrameProcessor::PrepareWindow(int n, uint8_t type, float* destination, int fromTable) {
  tkz::windows::PrepareWindow(tkz::windows::WindowFamily::kEngine, n, type, destination, fromTable != 0);
  return 0;
}

int SpectralFrameProcessor::BuildWindows(uint8_t type, int32_t windowLength, int32_t frameSize,
                                         int32_t /*overlap*/) {
  if (windowLength < 1 || windowLength > kMaxWindowLength || frameSize < 1 || frameSize > kMaxFftSize) return 0;
  windowLength_ = windowLength;
  frameSize_ = frameSize;
  BuildSynthesisWindows(type);
  return 0;
}

template <typename Sample>
int SpectralFrameProcessor::Analyze(const Sample* samples, int n, uint8_t windowType, float** magnitudes,
                                    float** phases, int* binCount, int outputKind, float** fftBuffer,
                                    float oversampling, int fromTable, bool mainPlan) {
  const int32_t size = n >= 2 && n <= kWindowCapacity ? AnalysisFftSize(n, oversampling) : 0;
  if (samples == nullptr || size == 0) {
    if (binCount != nullptr) *binCount = 0;
    return 0;
  }
  const float* window = CachedAnalysisWindow(n, windowType, fromTable);
  const int64_t m = size;
  const int32_t bins = size / 2;

  const bool spectrumOut = outputKind == kPowers || outputKind == kSpectrumOnly;
  float* buffer = spectrumOut && fftBuffer != nullptr ? ArrayInSlot(fftBuffer, m + 2) : bufferB_.get();

  // Zero-phase order: the centre sample c lands in element 0, the samples after it run up from there
  // and the samples before it end at element M - 1. The last sample (the last two for even n) lies
  // beyond the window's symmetric span and is not used here. A frame longer than the transform (or an
  // oversampling below 1) is folded: every used sample goes to its zero-phase position modulo M and is
  // added once.
  const int64_t c = (n - 1) / 2;
  PlaceZeroPhase(buffer, m, samples, window, 2 * c, c);

  // The main plan serves the analyses of its own length; any other length takes the table plan.
  if (mainPlan && mainForward_ != nullptr && int64_t{fftSize_} * fftOversampling_ == m) {
    tkz::platform::DftiComputeForward(mainForward_, buffer);
  } else {
    ForwardTransform(buffer, size);
  }

  float* magnitudeOut =
      outputKind >= kDecibelsAndPhases && outputKind <= kPowers && magnitudes != nullptr ? ArrayInSlot(magnitudes, bins + 1) : nullptr;
  float* phaseOut = (outputKind == kDecibelsAndPhases || outputKind == kMagnitudesAndPhases) && phases != nullptr
                        ? ArrayInSlot(phases, bins + 1)
                        : nullptr;
  DeriveSpectrumOutputs(buffer, bins, outputKind, magnitudeOut, phaseOut);
  if (binCount != nullptr) *binCount = bins;
  return 0;
}

int SpectralFrameProcessor::AnalyzeShortFrame(const int16_t* samples, int n, uint8_t windowType,
                                              float** magnitudes, float** phases, int* binCount, int outputKind,
                                              float** fftBuffer, float oversampling, int fromTable) {
  return Analyze(samples, n, windowType, magnitudes, phases, binCount, outputKind, fftBuffer, oversampling,
                 fromTable, true);
}

int SpectralFrameProcessor::AnalyzeFloatFrame(const float* samples, int n, uint8_t windowType,
                                              float** magnitudes, float** phases, int* binCount, int outputKind,
                                              float** fftBuffer, float oversampling, int fromTable) {
  return Analyze(samples, n, windowType, magnitudes, phases, binCount, outputKind, fftBuffer, oversampling,
                 fromTable, false);
}

int SpectralFrameProcessor::InverseTransformWindowed(float* buffer) {
  if (buffer == nullptr) return 0;
  const int32_t half = overlap_ == 0.0f ? fftSize_ / 4 : fftSize_ / 2;
  if (mainBackward_ != nullptr) {
    tkz::platform::DftiComputeBackwardWith(mainBackward_, buffer, BackwardWork(fftSize_));
  } else {
    std::memset(buffer, 0, sizeof(float) * static_cast<size_t>(fftSize_));
  }
  return ApplySynthesisWindow(buffer, half);
}

int SpectralFrameProcessor::ApplySynthesisWindow(float* buffer, int32_t halfLength) {
  const int64_t frame = frameSize_;
  const float* synthesis = synthesisWindow_.get();
  // The block of 2F values is assembled in work buffer A; a block larger than it is not made.
  if (buffer == nullptr || synthesis == nullptr || 2 * frame > kBufferCapacity) return 0;
  // The caller's buffer holds a spectrum of FFT size + 2 values. With a window shorter than two
  // frames the block reaches past it: positions outside it read as 0 and are not written.
  const int64_t bufferLength = int64_t{fftSize_} + 2;
  auto sample = [&](int64_t index) { return index >= 0 && index < bufferLength ? buffer[index] : 0.0f; };
  float* block = bufferA_.get();
  const int64_t tailStart = 2 * int64_t{halfLength} - frame;  // first sample of the part before the centre
  const int64_t clearEnd = std::min<int64_t>(tailStart, kBufferCapacity);
  if (clearEnd > frame) std::fill(block + frame, block + clearEnd, 0.0f);
  for (int64_t i = 0; i < frame; ++i) {
    block[i] = synthesis[i] * sample(i);
    block[frame + i] = synthesis[frame + i] * sample(tailStart + i);
  }
  std::memcpy(buffer, block, sizeof(float) * static_cast<size_t>(std::min(2 * frame, bufferLength)));
  return 0;
}

void SpectralFrameProcessor::FreeMainPlans() {
  if (mainForward_ != nullptr) tkz::platform::DftiFreeDescriptor(&mainForward_);
  if (mainBackward_ != nullptr) tkz::platform::DftiFreeDescriptor(&mainBackward_);
}

long SpectralFrameProcessor::CreateDescriptors() {
  FreeDescriptors();
  // A failure in the main plans leaves the whole table empty.
  long status = CreatePlan(&mainForward_, int64_t{fftSize_} * fftOversampling_, DFTI_FORWARD_SCALE, 1.0);
  if (status != 0) return status;
  status = CreatePlan(&mainBackward_, fftSize_, DFTI_BACKWARD_SCALE, 1.0);
  if (status != 0) return status;
  // The main plans serve every frame: they are planned now.
  status = tkz::platform::DftiPreparePlans(mainForward_, true, false);
  if (status == 0) status = tkz::platform::DftiPreparePlans(mainBackward_, false, true);
  if (status != 0) return status;
  return CreateTablePlans(int64_t{fftSize_} * std::max(fftOversampling_, 1));
}

void SpectralFrameProcessor::FreeDescriptors() {
  FreeMainPlans();
  FreeTablePlans();
}

void SpectralFrameProcessor::BuildBinWeights(int n) {
  if (n < 0) {
    binWeights_.reset();
    binWeightCount_ = 0;
    return;
  }
  binWeights_ = tkz::platform::MakeAlignedArray<float>(static_cast<size_t>(n) + 1);
  binWeightCount_ = n + 1;
  const float binWidth = n == 0 ? 0.0f : sampleRate_ / (2.0f * static_cast<float>(n));
  for (int i = 0; i <= n; ++i) {
    const float f = static_cast<float>(i) * binWidth;
    binWeights_[i] = static_cast<float>(
        0.9 * (0.22 * std::atan(4.0 * std::log(0.3 * (0.3 * f + 0.01)) - 18.0) + 0.3402));
  }
}

void SpectralFrameProcessor::UnpackSpectrum(float* spectrum, int n) {
  if (spectrum == nullptr || n < 4 || n > kMaxFftSize || !std::has_single_bit(static_cast<uint32_t>(n))) return;
  float* split = bufferA_.get();
  SplitToHalfComplex(spectrum, n, split);
  std::memcpy(spectrum, split, sizeof(float) * static_cast<size_t>(n));
}

}  // namespace TKZ5
