#include "npw/base/polyphase.h"

#include <cmath>
#include <mutex>

namespace NPW {
namespace {

std::mutex& BuildLock() {
  static std::mutex lock;
  return lock;
}

// The blend of a phase row and the row after it is the one output of a table of one phase whose
// extra row is that next row, read at the weight itself.
float BlendRows(const float* src, const float* phaseRows, int taps, float weight) {
  const float largestBelowOne = std::nextafter(1.0f, 0.0f);
  const float w = weight > 0.0f ? (weight < largestBelowOne ? weight : largestBelowOne) : 0.0f;
  const tkz::PolyphaseTableView onePhase{taps, 1, phaseRows};
  float out = 0.0f;
  tkz::InterpolatePolyphaseFloat(onePhase, src, w, 0.0, &out, 1);
  return out;
}

}  // namespace

ResampleKernel& ResampleKernelTable() {
  static ResampleKernel table;
  return table;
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
