#include "npw/base/polyphase.h"

#include <mutex>

#include "platform/process_owned.h"

namespace NPW {
namespace {

std::mutex& BuildLock() {
  static std::mutex lock;
  return lock;
}

// A + weight (B - A), with A and B the dot products of src[0 .. taps - 1] with a phase row and with
// the row after it. The weight is used as given: the kernels pass one within [0, 1), other callers may
// extrapolate.
float BlendRows(const float* src, const float* phaseRows, int taps, float weight) {
  float a = 0.0f, b = 0.0f;
  for (int j = 0; j < taps; ++j) {
    a += src[j] * phaseRows[j];
    b += src[j] * phaseRows[taps + j];
  }
  return a + weight * (b - a);
}

}  // namespace

ResampleKernel& ResampleKernelTable() {
  // Built after it is made (EnsureBuilt): a forked child, whose parent may have been building it at the
  // fork, leaves its copy to the system.
  static tkz::platform::ProcessOwned<ResampleKernel> table;
  return *table;
}

ResampleKernel& ResampleKernel::Reset() {
  ResampleKernel& table = ResampleKernelTable();
  table.Release();
  return table;
}

void ResampleKernel::Free(ResampleKernel& kernel) { kernel.Release(); }

void ResampleKernel::Build(const double* coefficients, double gain) {
  ResampleKernelTable().PolyphaseFilterBank::Build(coefficients, kTaps, kPhases, /*reversed=*/true, gain);
}

ResampleKernel& ResampleKernel::EnsureBuilt(const double* coefficients, double gain) {
  std::lock_guard<std::mutex> guard(BuildLock());
  ResampleKernel& table = ResampleKernelTable();
  if (table.Table() == nullptr) Build(coefficients, gain);
  return table;
}

int32_t TruncateToInt(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void ResampleLinear(const float* src, double position, double step, float* dst, int count) {
  tkz::InterpolateLinear(src, position, step, dst, count);
}

bool ResamplePolyphase(const ResampleKernel& kernel, const float* src, double position, double step, float* dst,
                       int count) {
  return tkz::InterpolatePolyphaseFloat(kernel.View(), src, position, step, dst, count);
}

bool ResamplePolyphaseFixed(const ResampleKernel& kernel, const float* src, double position, double step,
                            float* dst, int count) {
  return tkz::InterpolatePolyphaseGeneric(kernel.View(), src, position, step, dst, count);
}

bool ResamplePolyphase16(const ResampleKernel& kernel, const float* src, double position, double step,
                         float* dst, int count) {
  return tkz::InterpolatePolyphase16(kernel.View(), src, position, step, dst, count);
}

bool ResamplePolyphase8(const ResampleKernel& kernel, const float* src, double position, double step,
                        float* dst, int count) {
  return tkz::InterpolatePolyphase8(kernel.View(), src, position, step, dst, count);
}

float BlendTaps4(const float* src, const float* phaseRows, float weight) {
  return BlendRows(src, phaseRows, 16, weight);
}

float BlendTaps2(const float* src, const float* phaseRows, float weight) {
  return BlendRows(src, phaseRows, 8, weight);
}

}  // namespace NPW
