/*
 * Provides the numeric helpers the renderer's passes share. The curve samplers all go through
 * WalkCurve, which moves a point cursor forward only, holds the end values beyond the first and
 * last points, and blends the points in between with linear or cubic weights. The frame accessors
 * read a harmonic series at a frequency and manage the feature block. Two process-wide tables are
 * built lazily under std::call_once: the window set, whose holder frees it at unload only in the
 * process that built it, and the 257-tap resampling prototype that EnsureResampleKernelTable turns
 * into the kernel table. ResampleKernelRow gives null until that table exists.
 */
#include "kliv/renderer/kliv_frame_helpers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fft/window_shapes.h"
#include "npw/base/envelope.h"
#include "npw/base/polyphase.h"
#include "npw/base/spectral_frame_processor.h"
#include "npw/base/windows.h"
#include "npw/sms/frame.h"
#include "platform/aligned.h"
#include "platform/fork_generation.h"
#include "platform/process_owned.h"

namespace tkz::kliv {
namespace {

// The cubic form between points p and p + 1 of a curve of a points (y read through `value`), or the
// straight line for two points; t in [0, 1).
template <typename ValueAt>
float BetweenPoints(ValueAt value, int a, int p, float t) {
  // With one or two points there are not enough neighbours for the cubic form; the min keeps a
  // one-point curve from reading past its end.
  if (a <= 2) return value(p) + t * (value(std::min(p + 1, a - 1)) - value(p));
  const float (*table)[4] = NPW::CubicWeightTable();
  // t is quantised to a table row, so the blend steps rather than varying smoothly; the clamp also
  // catches t == 1.
  int row = static_cast<int>(t * static_cast<float>(NPW::kCubicWeightRows - 1));
  row = std::clamp(row, 0, NPW::kCubicWeightRows - 1);
  const float* w = table[row];
  auto at = [&](int i) { return value(std::clamp(i, 0, a - 1)); };
  // The weights are stored in reverse order, so w[3] belongs to the point before p and w[0] to the
  // point two after it; the clamp in `at` repeats the end values at both ends of the curve.
  return w[3] * at(p - 1) + w[2] * at(p) + w[1] * at(p + 1) + w[0] * at(p + 2);
}

// The curve through a points (x ascending, read through `position` and `value`) at the positions
// produced by `at(k)`, k < m, ascending; `emit(k, v)` receives each value. The point cursor moves
// forward only.
template <typename Position, typename ValueAt, typename At, typename Emit>
void WalkCurve(Position position, ValueAt value, int a, At at, int m, Emit emit) {
  int p = 0;
  for (int k = 0; k < m; ++k) {
    const double x = at(k);
    // Written as !(x > …) so that a NaN position also takes the first value instead of reaching
    // the interpolation.
    if (!(x > position(0))) {
      emit(k, value(0));
      continue;
    }
    if (!(x < position(a - 1))) {
      emit(k, value(a - 1));
      continue;
    }
    while (p + 1 < a - 1 && !(x < position(p + 1))) ++p;
    const double span = position(p + 1) - position(p);
    // Two points at the same position give span 0, and t = 0 then yields the earlier point's
    // value.
    float t = span > 0.0 ? static_cast<float>((x - position(p)) / span) : 0.0f;
    t = std::clamp(t, 0.0f, 1.0f);
    emit(k, BetweenPoints(value, a, p, t));
  }
}

// An empty point curve falls back to the curve's own GetValue, like a sampled curve does.
bool IsPointCurve(const NPW::CEnvelope& curve) { return curve.IsPointCurve() && curve.GetPointCount() > 0; }

// The series read by the three frame accessors: entries 1 .. count-1 at index f / freq[1] - 1.
float SeriesAt(const NPW::CSMSFrame& frame, const float* values, int count, float f) {
  if (values == nullptr || count < 2 || !frame.Has(NPW::FrameBits::PeakFrequencies) || frame.peakCount < 2) return 0.0f;
  const float first = frame.peakFrequencies[1];
  if (!(first > 0.0f)) return 0.0f;
  // Entry 1 sits at the frequency of peak 1. Example: with peak 1 at 200 Hz and f = 440, the index
  // is 1.2 into values + 1, which lies between entries 2 and 3.
  return SplineSeriesValue(values + 1, count - 1, f / first - 1.0f);
}

// ---- process-wide tables
struct WindowSet {
  std::vector<float> windows[kKlivWindowCount];
};
std::once_flag windowSetOnce;
// Set by the first renderer, freed at unload; a forked child leaves its copy to the system (a thread of
// the parent may have been making it at the fork).
struct WindowSetHolder {
  WindowSetHolder() { tkz::platform::AtUnload(unload); }
  static void Unload(void* holder) {
    const auto& self = *static_cast<const WindowSetHolder*>(holder);
    // A forked child shares the pointer but is not the loading process, so it skips the delete.
    if (self.loader.IsThisProcess()) delete self.set;
  }
  const tkz::platform::ProcessMark loader{};
  WindowSet* set = nullptr;
  // The members are built before the constructor body runs, so the step handed to AtUnload already
  // points at a complete holder.
  tkz::platform::UnloadStep unload{&Unload, this};
} windowSet;

std::once_flag prototypeOnce;
double prototype[257];

void BuildPrototype() {
  // A Kaiser-windowed sinc for 16-fold interpolation, its centre tap the stated peak value; the
  // window's shape is the one that gives the stated end taps, -6.92091121173834e-05.
  constexpr double kPeak = 0.0596127248593383;
  constexpr double kBeta = 5.2126952344409805;
  const double i0Beta = NPW::BesselI0(kBeta);
  for (int n = 0; n <= 256; ++n) {
    const double x = (n - 128) * kPeak;
    // The centre tap is handled apart from the others, where the sinc formula would divide zero by
    // zero.
    const double sinc = n == 128 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    const double r = (n - 128) / 128.0;
    // r runs from -1 to 1, and the max keeps rounding from passing a negative value to sqrt at the
    // end taps.
    const double w = NPW::BesselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
    prototype[n] = kPeak * sinc * w;
  }
}

}  // namespace

float SplineSeriesValue(const float* v, int n, float x) {
  if (v == nullptr || n < 1) return 0.0f;
  return NPW::CubicInterpolate(v, n, x);
}

float AddCurveOnGrid(const float* x, const float* y, int a, float step, float* out, int m, float start) {
  if (a < 1 || m < 1 || x == nullptr || y == nullptr || out == nullptr) return 0.0f;
  float last = 0.0f;
  WalkCurve([&](int i) { return static_cast<double>(x[i]); }, [&](int i) { return y[i]; }, a,
            [&](int k) { return static_cast<double>(start) + static_cast<double>(k) * step; }, m,
            [&](int k, float v) {
              // The grid values are added into out rather than written, so the caller has to
              // initialise out first.
              out[k] += v;
              last = v;
            });
  return last;
}

void SampleCurveOnGrid(const NPW::CEnvelope& curve, float step, float* out, int m, float start) {
  if (out == nullptr || m < 1) return;
  if (!IsPointCurve(curve)) {
    for (int k = 0; k < m; ++k) out[k] = curve.GetValue(static_cast<double>(start) + static_cast<double>(k) * step);
    return;
  }
  const int a = curve.GetPointCount();
  const double x0 = curve.PointAt(0).position;
  const double xLast = curve.PointAt(a - 1).position;
  if (step > 0.0f) {
    // This is the index of the first grid point at or after the curve's first point. Example:
    // start 0, step 10, first point at 35 gives 4, so with m = 3 the whole output is zero.
    const double first = std::ceil((x0 - start) / step);
    const double lastIndex = std::ceil((xLast - start) / step);
    // These cases are zeroed instead of holding the end values; a step of 0 or below skips this
    // test and goes on to WalkCurve.
    if (!(first < m) || !(lastIndex > 0.0)) {
      std::fill_n(out, m, 0.0f);
      return;
    }
  }
  WalkCurve([&](int i) { return curve.PointAt(i).position; }, [&](int i) { return curve.PointAt(i).value; }, a,
            [&](int k) { return static_cast<double>(start) + static_cast<double>(k) * step; }, m,
            [&](int k, float v) { out[k] = v; });
}

void SampleCurveAtPositions(const NPW::CEnvelope& curve, const float* positions, int m, float* out) {
  if (out == nullptr || positions == nullptr || m < 1) return;
  if (!IsPointCurve(curve)) {
    for (int k = 0; k < m; ++k) out[k] = curve.GetValue(positions[k]);
    return;
  }
  WalkCurve([&](int i) { return curve.PointAt(i).position; }, [&](int i) { return curve.PointAt(i).value; },
            curve.GetPointCount(), [&](int k) { return static_cast<double>(positions[k]); }, m,
            [&](int k, float v) { out[k] = v; });
}

int EnsureFeatureBlock(NPW::CSMSFrame& frame, int clear) {
  // A block that was allocated but left unmarked is reused and only marked again.
  if (!frame.Has(NPW::FrameBits::FeatureBlock) || !frame.featureBlock) {
    frame.mask |= NPW::FrameBits::FeatureBlock;
    if (!frame.featureBlock) frame.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  }
  // Clearing assigns a value-initialised record, which zeroes all of its words.
  if (clear) *frame.featureBlock = NPW::FeatureBlockRecord{};
  return 0;
}

float FeatureValue(const NPW::CSMSFrame& frame, int k) {
  if (!frame.Has(NPW::FrameBits::FeatureBlock) || !frame.featureBlock || k < 1 || k > 137) return 0.0f;
  return frame.featureBlock->Word(k);
}

float HarmonicMagnitudeAt(const NPW::CSMSFrame& frame, float f) {
  if (!frame.Has(NPW::FrameBits::PeakMagnitudes)) return 0.0f;
  return SeriesAt(frame, frame.peakMagnitudes.data(), frame.peakCount, f);
}

float SmoothMagnitudeAt(const NPW::CSMSFrame& frame, float f) {
  if (!HasLFArray(frame)) return 0.0f;
  return SeriesAt(frame, frame.envelopeMagnitudes.data(), frame.envelopeCount, f);
}

float ModulationAt(const NPW::CSMSFrame& frame, float f) {
  if (!HasHFArray(frame)) return 0.0f;
  return SeriesAt(frame, frame.envelopePhases.data(), frame.envelopeCount, f);
}

int SynthesizeFrameParts(NPW::SpectralFrameProcessor& processor, NPW::CSMSFrame& frame, uint8_t parts, float* out,
                         int size, int envelopeLength, float gain) {
  const int overlap = static_cast<int>(processor.Overlap());
  // Example: an FFT size of 1024 gives 256 with overlap 0 and 512 otherwise.
  const int half = processor.FftSize() / (overlap == 0 ? 4 : 2);
  if ((parts & 2) != 0 && frame.Has(NPW::FrameBits::EnvelopeArrays) && frame.envelopeCount > 0) {
    processor.SynthesizeFromEnvelope(frame, out, size, envelopeLength / 2, half, 0, gain);
  }
  if ((parts & 1) != 0 && frame.Has(NPW::FrameBits::Peaks)) {
    processor.SynthesizeFrame(frame, out, size, processor.PreviousFrame(), half, 0, static_cast<float>(overlap), 1.0f);
  }
  // The processor's previous frame takes this frame's time even when neither part was drawn.
  processor.PreviousFrame().time = frame.time;
  return 0;
}

bool IsVoicedFrame(const NPW::CSMSFrame& frame) {
  // A pitch of -FLT_MAX marks a frame that has no pitch.
  return frame.Has(NPW::FrameBits::Pitch) && frame.GetPitchCents() > -FLT_MAX;
}

float FramePitchHz(const NPW::CSMSFrame& frame) { return IsVoicedFrame(frame) ? frame.GetPitchHz() : 0.0f; }

bool HasLFArray(const NPW::CSMSFrame& frame) {
  return frame.Has(NPW::FrameBits::EnvelopeMagnitudes) && frame.envelopeCount > 0 && frame.envelopeMagnitudes;
}

bool HasHFArray(const NPW::CSMSFrame& frame) {
  return frame.Has(NPW::FrameBits::EnvelopePhases) && frame.envelopeCount > 0 && frame.envelopePhases;
}

void EnsureKlivWindowSet() {
  // If building throws, the unique_ptr frees the partial set and call_once lets a later call try
  // again; the holder receives the set only once every window is complete.
  std::call_once(windowSetOnce, [] {
    auto set = std::make_unique<WindowSet>();
    float* windows[kKlivWindowCount];
    for (int j = 0; j < kKlivWindowCount; ++j) {
      const auto length = static_cast<size_t>(KlivWindowLength(j));
      tkz::platform::ReservePresent(set->windows[j], length);
      set->windows[j].resize(length);
      windows[j] = set->windows[j].data();
    }
    // The -92 dB four-term Blackman-Harris window (NPW::MakeBlackmanHarris4Window) of every length,
    // computed together from the longest one's samples.
    tkz::windows::MakeDyadicWindows(tkz::windows::Shape::kBlackmanHarris92, 2, kKlivWindowCount + 1, windows);
    windowSet.set = set.release();
  });
}

const float* KlivWindow(int j) {
  EnsureKlivWindowSet();
  // The set is built before the range check, so even an invalid index triggers the one-time build.
  if (j < 0 || j >= kKlivWindowCount) return nullptr;
  return windowSet.set->windows[j].data();
}

// Example: j = 0 gives 5 samples and j = 15 gives 131073.
int KlivWindowLength(int j) { return j >= 0 && j < kKlivWindowCount ? (1 << (j + 2)) + 1 : 0; }

const double* ResamplePrototype() {
  std::call_once(prototypeOnce, BuildPrototype);
  return prototype;
}

bool IsResampleKernelTableBuilt() {
  const NPW::ResampleKernel& table = NPW::ResampleKernelTable();
  // A table with no taps or no phases counts as not built.
  return table.Taps() > 0 && table.Phases() > 0;
}

void EnsureResampleKernelTable() {
  // The table's taps are h[1 .. 256]; row 16 is phase 0 of the tap before.
  NPW::ResampleKernel::EnsureBuilt(ResamplePrototype() + 1, 16.0);
}

const float* ResampleKernelRow(int phase) {
  const NPW::ResampleKernel& table = NPW::ResampleKernelTable();
  // Row phase starts at offset 16 × phase; for example, phase 3 starts at 48. Phase 16 is the last
  // of the 17 rows.
  if (phase < 0 || phase > 16 || table.Table() == nullptr) return nullptr;
  return table.Table() + 16 * phase;
}

}  // namespace tkz::kliv
