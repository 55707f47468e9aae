#include "npw/base/cepstral_smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "npw/base/numeric_routines.h"
#include "npw/base/spectral_frame_processor.h"
#include "platform/process_owned.h"

namespace NPW {
namespace {

constexpr int kMinimumWorkCapacity = 200;
constexpr float kFloorDb = -150.0f;

struct CepstralWork {
  float* arrays[4] = {nullptr, nullptr, nullptr, nullptr};
  int capacity = 0;

  void Release() {
    for (float*& array : arrays) {
      std::free(array);
      array = nullptr;
    }
    capacity = 0;
  }
  ~CepstralWork() { Release(); }
};

CepstralWork& Work() {
  // A forked child leaves its copy to the system: a thread of the parent may have been growing it at the
  // fork.
  static tkz::platform::ProcessOwned<CepstralWork> work;
  return *work;
}

}  // namespace

void EnsureCepstralWork(int n) {
  CepstralWork& work = Work();
  n = std::max(n, kMinimumWorkCapacity);
  if (work.capacity >= n) return;
  work.Release();
  for (float*& array : work.arrays) {
    array = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(n)));
    if (array == nullptr) {
      work.Release();
      return;
    }
  }
  work.capacity = n;
}

void ReleaseCepstralWork() { Work().Release(); }

int CepstralWorkCapacity() { return Work().capacity; }

float** CepstralWorkCurve() { return &Work().arrays[3]; }

namespace {

// The transform size for m values: twice the smallest power of two above m.
int SmoothingSize(int m) {
  int c = 2;
  while (c <= m) c *= 2;
  return 2 * c;
}

// Floats of the smoothing's result for a transform of n points, rounded up to whole 16-byte steps so
// that the transform's work buffer after it keeps the alignment of the storage.
int ResultRoom(int n) { return (n + 2 + 3) / 4 * 4; }

// The smoothing itself, into b (n + 2 floats, n = SmoothingSize(a - skip)), with the inverse transform's
// work buffer `work` (n + 2 floats apart from b).
void SmoothInto(int a, float x, const float* values, uint8_t skip, float* b, float* work) {
  const int m = a - skip;
  const int n = SmoothingSize(m);
  // dB to natural-log amplitude: ln 10 / 20, in single precision.
  const float e = static_cast<float>(0.05 / std::log10(std::exp(1.0)));
  std::fill(b, b + n + 2, 0.0f);
  for (int i = 0; i < m; ++i) {
    const float v = std::max(values[skip + i], kFloorDb) * e;
    b[i] = v;
    b[n - i] = v;
  }
  // The first point takes its neighbour's value (a single value has none and keeps its own), and the
  // middle of the mirrored sequence holds the last value.
  if (m >= 2) b[0] = b[1];
  std::fill(b + m, b + (n - m) + 1, b[m - 1]);

  float q = static_cast<float>(n) * x / 7000.0f;
  if (q < 1.0f) q = 1.0f;
  const float g = 0.2f * q;

  // The shared processor's transforms: bin k at 2k, 2k + 1 for k = 0 .. n/2; forward unscaled, inverse
  // divided by n; a size without a plan gives zeros. Its inverse writes only into the caller's buffers.
  const SpectralFrameProcessor& processor = SharedFrameProcessor();
  processor.ForwardTransform(b, n);
  for (int k = 0; k < n / 2; ++k) {
    const float bin = static_cast<float>(k);
    if (bin < q) continue;
    const float d = bin - q;
    const float scale = d < g ? 1.0f - d / g : 0.0f;
    b[2 * k] *= scale;
    b[2 * k + 1] *= scale;
  }
  b[1] = 0.0f;
  // The highest quefrency lies above every cutoff a curve of at least one value can have: it goes too,
  // or the curve would keep its point-to-point alternation.
  b[n] = 0.0f;
  b[n + 1] = 0.0f;
  processor.InverseTransform(b, n, work);
  for (int i = 0; i < n; ++i) b[i] /= e;
  if (skip == 1) b[m] = b[m - 1];
}

}  // namespace

void CepstralSmooth(int a, float x, const float* values, uint8_t skip, float** out, int32_t* count) {
  const int m = a - skip;
  if (m < 1) {
    *count = 0;
    return;
  }
  const int n = SmoothingSize(m);

  // A caller that holds the work curve's pointer (rather than its address) still means the work
  // curve; growing the arrays below frees that pointer, so it is recognised before and replaced after.
  CepstralWork& work = Work();
  const bool intoWork = out == &work.arrays[3] || (work.arrays[3] != nullptr && *out == work.arrays[3]);
  float* b;
  float* transformWork = nullptr;
  if (intoWork) {
    EnsureCepstralWork(std::max(n + 2, kMinimumWorkCapacity));
    b = work.arrays[3];
    transformWork = work.arrays[0];
  } else {
    // A caller's own array, with room for the transform's work after the result: the shared arrays are
    // neither needed nor touched.
    std::free(*out);
    b = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(CepstralSmoothLength(a, skip))));
    if (b != nullptr) transformWork = b + ResultRoom(n);
  }
  *out = b;
  *count = b != nullptr ? a : 0;
  if (b != nullptr) SmoothInto(a, x, values, skip, b, transformWork);
}

int CepstralSmoothLength(int a, uint8_t skip) {
  const int m = a - skip;
  if (m < 1) return 0;
  const int n = SmoothingSize(m);
  return ResultRoom(n) + n + 2;
}

int CepstralSmoothInto(int a, float x, const float* values, uint8_t skip, float* out, int capacity) {
  const int length = CepstralSmoothLength(a, skip);
  if (length == 0 || out == nullptr || capacity < length) return 0;
  SmoothInto(a, x, values, skip, out, out + ResultRoom(SmoothingSize(a - skip)));
  return a;
}

namespace {

void CorrectToward(const float* s, int a, float x, float* values, float amount, const float* target, int m,
                   float targetSpacing, float offset) {
  const float p = values[0];
  const float h = (offset - (p - s[0])) * amount;
  for (int i = 0; i < a; ++i) {
    const float t = CubicInterpolate(target, m, static_cast<float>(i) * x / targetSpacing);
    const float o = (t - s[i]) * amount;
    if (i == 0) {
      values[0] = p + o + h;
      continue;
    }
    values[i] += o;
    const float frequency = static_cast<float>(i + 1) * x;
    if (frequency < 500.0f) values[i] += h * (1.0f - frequency / 500.0f);
  }
}

}  // namespace

void TimbreCorrection(int a, float x, float* values, const void* /*unused*/, float amount, const float* target,
                      int m, float targetSpacing, float offset) {
  if (!(amount > 0.0f && x > 0.0f && targetSpacing > 0.0f) || a < 1) return;
  int32_t length = 0;
  CepstralSmooth(a, x, values, 0, CepstralWorkCurve(), &length);
  if (length <= 0 || *CepstralWorkCurve() == nullptr) return;
  CorrectToward(*CepstralWorkCurve(), a, x, values, amount, target, m, targetSpacing, offset);
}

void TimbreCorrectionWith(std::vector<float>& work, int a, float x, float* values, float amount, const float* target,
                          int m, float targetSpacing, float offset) {
  if (!(amount > 0.0f && x > 0.0f && targetSpacing > 0.0f) || a < 1) return;
  const int length = CepstralSmoothLength(a, 0);
  if (static_cast<int>(work.size()) < length) work.resize(static_cast<size_t>(length));
  if (CepstralSmoothInto(a, x, values, 0, work.data(), static_cast<int>(work.size())) <= 0) return;
  CorrectToward(work.data(), a, x, values, amount, target, m, targetSpacing, offset);
}

}  // namespace NPW
