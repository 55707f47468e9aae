/*
 * Turns a requested frame size and window factor into a frame size, window length and FFT size.
 * SetGeometry stores these, and the synthesis-window builders read them, so geometry must be set
 * before windows are built. CreateTablePlans makes a forward and a backward real descriptor for
 * each power of two, and PrepareTablePlans plans them and sizes the backward work buffer.
 * ForwardTransform and InverseTransform find a descriptor through PlanIndex and clear the buffer
 * when there is none. DeriveSpectrumOutputs and SplitToHalfComplex read the interleaved n + 2
 * float spectrum these plans leave.
 */
#include "base/fft/spectral_frame_core.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tkz {

using platform::DFTI_BACKWARD_SCALE;
using platform::DFTI_FORWARD_SCALE;
using platform::DFTI_REAL;

int SpectralFrameCore::PlanIndex(int64_t n) {
  if (n == 0) return 0;
  // n = 1 and every non-power of two fall here; a power of two maps to its exponent, so 2 gives 1
  // and 4096 gives 12.
  if (n < 2 || n > kMaxFftSize || !std::has_single_bit(static_cast<uint64_t>(n))) return kNoPlan;
  return std::countr_zero(static_cast<uint64_t>(n));
}

int32_t SpectralFrameCore::FrameSizeFor(int64_t request) {
  // Requests between 8 and 131071 round down to a power of two: 5000 gives 4096, 8 gives 8, while
  // 7 gives 4 and 200000 gives 131072.
  if (request < 8) return kMinFrameSize;
  if (request >= kMaxFftSize) return kMaxFftSize;
  return static_cast<int32_t>(std::bit_floor(static_cast<uint64_t>(request)));
}

int32_t SpectralFrameCore::WindowLengthFor(int32_t frameSize, float factor) {
  const float product = static_cast<float>(frameSize) * factor;  // single precision, as configured
  // The negated test also catches NaN, whose comparisons are all false. With 4096 x 0.3 the
  // product 1228.8 passes and truncates to 1228.
  if (!(product >= 1.0f)) return 1;
  if (product >= static_cast<float>(kMaxWindowLength)) return kMaxWindowLength;
  return static_cast<int32_t>(product);
}

int32_t SpectralFrameCore::FftSizeFor(int32_t windowLength) {
  // bit_ceil never returns less than its argument, so the FFT size is at least the window length:
  // 1228 gives 2048.
  if (windowLength <= 1) return 1;
  return static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(windowLength)));
}

int32_t SpectralFrameCore::TruncateToInt32(double value) {
  // NaN is tested first because every comparison with it is false and converting it to int32 is
  // undefined.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

SpectralFrameCore::SpectralFrameCore(windows::WindowFamily family)
    : family_(family),
      analysisWindow_(platform::MakeAlignedArray<float>(kWindowCapacity)),
      bufferA_(platform::MakeAlignedArray<float>(kBufferCapacity)),
      bufferB_(platform::MakeAlignedArray<float>(kBufferCapacity)) {}

SpectralFrameCore::~SpectralFrameCore() { FreeTablePlans(); }

int SpectralFrameCore::ForwardTransform(float* buffer, int n) const {
  if (buffer == nullptr || n <= 0) return 0;
  const int k = PlanIndex(n);
  // kNoPlan (128) fails the k < kPlanCount test before the array is indexed.
  if (k < kPlanCount && forward_[k] != nullptr) {
    platform::DftiComputeForward(forward_[k], buffer);
  } else {
    std::memset(buffer, 0, sizeof(float) * static_cast<size_t>(n));
  }
  return 0;
}

int SpectralFrameCore::InverseTransform(float* buffer, int n) {
  if (buffer == nullptr || n <= 0) return 0;
  // BackwardWork returns null when it cannot grow the buffer; the const overload then gets a null
  // work pointer.
  return InverseTransform(buffer, n, BackwardWork(n));
}

int SpectralFrameCore::InverseTransform(float* buffer, int n, float* work) const {
  if (buffer == nullptr || n <= 0) return 0;
  const int k = PlanIndex(n);
  if (k < kPlanCount && backward_[k] != nullptr) {
    platform::DftiComputeBackwardWith(backward_[k], buffer, work);
  } else {
    std::memset(buffer, 0, sizeof(float) * static_cast<size_t>(n));
  }
  return 0;
}

float* SpectralFrameCore::BackwardWork(int64_t n) {
  // The two extra floats match the n + 2 float spectrum. For example, n = 8192 needs 8194 floats,
  // and any n above 131072 is sized as 131072.
  const int64_t floats = std::clamp<int64_t>(n, 0, kMaxFftSize) + 2;
  if (backwardWorkFloats_ >= floats) return backwardWork_.get();
  // Its contents are never read before they are written: the block need not be cleared.
  auto* grown = static_cast<float*>(platform::AlignedAlloc16(sizeof(float) * static_cast<size_t>(floats)));
  // If allocation fails, backwardWorkFloats_ keeps the old length, so a later shorter request
  // still returns the old block.
  if (grown == nullptr) return nullptr;  // the shorter buffer stays for shorter transforms
  backwardWork_.reset(grown);
  backwardWorkFloats_ = floats;
  return grown;
}

int SpectralFrameCore::PrepareFamilyWindow(int n, uint8_t type, float* destination, int fromTable,
                                           int derivative) const {
  windows::PrepareWindow(family_, n, type, destination, fromTable != 0, derivative != 0);
  return 0;
}

void SpectralFrameCore::DeriveSpectrumOutputs(const float* spectrum, int32_t bins, int outputKind,
                                              float* magnitudes, float* phases) {
  if (outputKind >= kDecibelsAndPhases && outputKind <= kPowers && magnitudes != nullptr) {
    for (int32_t k = 0; k <= bins; ++k) {
      const double re = spectrum[2 * k];
      // The imaginary slots of DC and Nyquist are not read; they count as 0 here.
      const double im = (k == 0 || k == bins) ? 0.0 : spectrum[2 * k + 1];
      const double power = re * re + im * im;
      if (outputKind == kPowers) {
        magnitudes[k] = static_cast<float>(power);
      } else {
        const double magnitude = std::sqrt(power);
        if (outputKind == kMagnitudesAndPhases) {
          magnitudes[k] = static_cast<float>(magnitude);
        } else {
          // A magnitude of 32768 gives 0 dB and 3276.8 gives -20 dB. A zero magnitude takes
          // kSilentDecibels instead of the log of 0.
          magnitudes[k] =
              magnitude == 0.0 ? kSilentDecibels : static_cast<float>(20.0 * std::log10(magnitude / 32768.0));
        }
      }
    }
  }
  if ((outputKind == kDecibelsAndPhases || outputKind == kMagnitudesAndPhases) && phases != nullptr) {
    for (int32_t k = 0; k <= bins; ++k) {
      const float re = spectrum[2 * k];
      if (k == 0 || k == bins) {
        // A real-only bin has phase 0 or pi, depending only on its sign.
        phases[k] = re >= 0.0f ? 0.0f : static_cast<float>(std::numbers::pi);
      } else {
        phases[k] = std::atan2(spectrum[2 * k + 1], re);
      }
    }
  }
}

// For n = 8, out becomes Re0, Re1, Re2, Re3, Re4, Im3, Im2, Im1.
void SpectralFrameCore::SplitToHalfComplex(const float* spectrum, int n, float* out) {
  const int half = n / 2;
  out[0] = spectrum[0];
  out[half] = spectrum[n];  // the Nyquist real part sits after the other bins in this layout
  for (int k = 1; k < half; ++k) {
    out[k] = spectrum[2 * k];
    out[n - k] = spectrum[2 * k + 1];
  }
}

const float* SpectralFrameCore::CachedAnalysisWindow(int n, uint8_t type, int fromTable, int kind,
                                                     void (*build)(float* window, int n, uint8_t type)) {
  if (n < 1 || n > kWindowCapacity) return nullptr;
  // Any nonzero flag is stored as 1, so the flags 1 and 2 match the same cached window.
  fromTable = fromTable != 0 ? 1 : 0;
  // The cached length starts at 0, so the first call with a valid n always builds the window.
  if (n != cachedLength_ || type != cachedType_ || fromTable != cachedFromTable_ || kind != cachedKind_) {
    PrepareFamilyWindow(n, type, analysisWindow_.get(), fromTable, 0);
    if (build != nullptr) build(analysisWindow_.get(), n, type);
    cachedLength_ = n;
    cachedType_ = type;
    cachedFromTable_ = fromTable;
    cachedKind_ = kind;
  }
  return analysisWindow_.get();
}

void SpectralFrameCore::SetGeometry(int64_t frameSizeRequest, float windowFactor, float overlap) {
  overlap_ = overlap;
  frameSize_ = FrameSizeFor(frameSizeRequest);
  gain_ = 1.0;
  windowFactor_ = windowFactor;
  windowLength_ = WindowLengthFor(frameSize_, windowFactor);
  fftSize_ = FftSizeFor(windowLength_);
  windowOffset_ = windowLength_ > fftSize_ ? (windowLength_ - fftSize_) / 2 : 0;
}

void SpectralFrameCore::ClearSynthesisWindows() {
  shapeWindow_.reset();
  synthesisWindow_.reset();
}

void SpectralFrameCore::BuildSynthesisWindows(uint8_t type) {
  // The shape window has one more value than the window length because FillSynthesisWindows asks
  // the family for length + 1 points.
  synthesisWindow_ = platform::MakeAlignedArray<float>(2 * static_cast<size_t>(frameSize_));
  shapeWindow_ = platform::MakeAlignedArray<float>(static_cast<size_t>(windowLength_) + 1);
  FillSynthesisWindows(type, windowLength_, shapeWindow_.get(), synthesisWindow_.get(), 2 * int64_t{frameSize_});
}

void SpectralFrameCore::FillSynthesisWindows(uint8_t type, int32_t length, float* shape, float* synthesis,
                                             int64_t synthesisCapacity) {
  const int32_t frame = frameSize_;
  if (type == windows::kUnitWindowType) {
    for (int32_t i = 0; i < length; ++i) shape[i] = 1.0f;
  } else {
    PrepareFamilyWindow(length + 1, type, shape, 0, 0);
  }

  // The cosine sum's own constant is replaced by 2 (a peak-to-mean of 2 for the stored type 10).
  const double peakToMean = windowType_ == 10 ? 2.0 : windows::WindowGainConstant(family_, type);
  const float centre = shape[length / 2];
  const float sizeRatio = static_cast<float>(fftSize_) / static_cast<float>(length);
  // For example, a centre value of 1, peak-to-mean 2, gain 1, FFT size 2048 and length 1228 give
  // about 1.668 x 4, or 6.67. A centre that is not above 0 gives 0.
  normalisation_ = centre > 0.0f ? static_cast<float>(sizeRatio * ((2.0 * peakToMean / centre) * gain_)) : 0.0f;

  // The first half fades out over the window's right half, the second half fades in over its left
  // half; each divides out the shape value it will meet, so the overlap-add of analysed frames sums to
  // the signal. Shape values that are not above 0, or that lie outside the shape window (a window
  // shorter than two frames), give 0.
  auto entry = [&](double fade, int64_t shapeIndex) -> float {
    // A normalisation of 0 turns the whole synthesis window to zeros instead of dividing by it.
    if (normalisation_ == 0.0f || shapeIndex < 0 || shapeIndex > length) return 0.0f;
    const float value = shape[shapeIndex];
    if (!(value > 0.0f)) return 0.0f;
    return static_cast<float>(fade * fade / value / normalisation_ * gain_);
  };
  const double quarterTurn = std::numbers::pi / 2.0;
  const int64_t half = length / 2;
  for (int32_t i = 0; i < frame; ++i) {
    const double ratio = static_cast<double>(i) / frame;
    // At the same i, the first half uses sin² of (1 - ratio) quarter turns and the second uses
    // sin² of ratio quarter turns, and these two sum to 1. With frame 4 and i = 0, the first entry
    // has fade 1 at shape index half and the second has fade 0 at half - 4.
    if (i < synthesisCapacity) synthesis[i] = entry(std::sin((1.0 - ratio) * quarterTurn), half + i);
    if (frame + i < synthesisCapacity) synthesis[frame + i] = entry(std::sin(ratio * quarterTurn), half - frame + i);
  }
}

long SpectralFrameCore::CreatePlan(Descriptor* out, int64_t length, int scaleParameter, double scale) {
  *out = nullptr;
  Descriptor descriptor = nullptr;
  // On a create failure *out is already null and nothing needs freeing.
  long status = platform::DftiCreateDescriptor_s_1d(&descriptor, DFTI_REAL, static_cast<long>(length));
  if (status != 0) return status;
  status = platform::DftiSetValue(descriptor, scaleParameter, scale);
  if (status == 0) status = platform::DftiCommitDescriptor(descriptor);
  if (status != 0) {
    // A set or commit failure frees the descriptor, leaving *out null.
    platform::DftiFreeDescriptor(&descriptor);
    return status;
  }
  *out = descriptor;
  return 0;
}

long SpectralFrameCore::CreateTablePlans(int64_t ownSize) {
  FreeTablePlans();
  // Entry 0 is never created. If a backward create fails, the forward descriptor of that size is
  // kept, and no plans get prepared because of the early return.
  for (int k = 1; k < kPlanCount; ++k) {
    const int64_t n = int64_t{1} << k;
    long status = CreatePlan(&forward_[k], n, DFTI_FORWARD_SCALE, 1.0);
    if (status != 0) return status;
    // 1/n is formed in float and only then widened to the double scale value.
    const float inverseScale = 1.0f / static_cast<float>(n);  // single precision, as configured
    status = CreatePlan(&backward_[k], n, DFTI_BACKWARD_SCALE, inverseScale);
    if (status != 0) return status;
  }
  // With ownSize 32768 every size up to 32768 is prepared; a smaller ownSize still prepares up to
  // 8192.
  return PrepareTablePlans(std::max<int64_t>(kPreparedTableSize, ownSize), true, true);
}

long SpectralFrameCore::PrepareTablePlans(int64_t largest, bool forward, bool backward) {
  // The work buffer is grown before any plan, so a memory failure prepares nothing.
  if (backward && BackwardWork(largest) == nullptr) return platform::DFTI_MEMORY_ERROR;
  // The loop stops at the largest power of two not above `largest`: 10000 prepares sizes 2 to
  // 8192.
  for (int k = 1; k < kPlanCount && (int64_t{1} << k) <= largest; ++k) {
    if (forward && forward_[k] != nullptr) {
      if (const long status = platform::DftiPreparePlans(forward_[k], true, false); status != 0) return status;
    }
    if (backward && backward_[k] != nullptr) {
      if (const long status = platform::DftiPreparePlans(backward_[k], false, true); status != 0) return status;
    }
  }
  return 0;
}

void SpectralFrameCore::FreeTablePlans() {
  // Entry 0 is included even though CreateTablePlans never fills it.
  for (int k = 0; k < kPlanCount; ++k) {
    if (forward_[k] != nullptr) platform::DftiFreeDescriptor(&forward_[k]);
    if (backward_[k] != nullptr) platform::DftiFreeDescriptor(&backward_[k]);
  }
}

}  // namespace tkz
