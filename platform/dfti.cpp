#include "platform/dfti.h"

#include <fftw3.h>

#include <cmath>
#include <map>
#include <new>

namespace tkz::platform {

namespace {

// The plans of one length. FFTW's new-array execute requires the buffer to have the alignment the
// plan was made for, so each direction has a vector plan for fully aligned buffers and an unaligned
// plan for any other buffer.
struct LengthPlans {
  fftwf_plan forwardAligned = nullptr;
  fftwf_plan forwardUnaligned = nullptr;
  fftwf_plan backwardAligned = nullptr;
  fftwf_plan backwardUnaligned = nullptr;
};

// A length's plans are shared by every descriptor of that length. They live until the library is
// unloaded (or the process ends), when they are destroyed, so that a host that loads and unloads the
// library keeps nothing of ours. FFTW's own shared state is left alone: the host may use FFTW itself.
// Descriptors freed after that still free; one committed after that fails as out of memory.
bool g_plansReleased = false;

std::map<long, LengthPlans>& PlanCache() {
  static auto* cache = new std::map<long, LengthPlans>;
  return *cache;
}

void DestroyPlans(LengthPlans& plans) {
  for (fftwf_plan plan : {plans.forwardAligned, plans.backwardAligned, plans.forwardUnaligned,
                          plans.backwardUnaligned})
    if (plan != nullptr) fftwf_destroy_plan(plan);
  plans = LengthPlans();
}

// Makes the four plans of length n; the planner lock is held by the caller. The estimate planner
// keeps results identical from run to run (a measuring planner may pick different algorithms).
bool MakePlans(long n, LengthPlans& plans) {
  const int length = static_cast<int>(n);
  const size_t floats = 2 * (static_cast<size_t>(n) / 2 + 1);
  float* scratch = fftwf_alloc_real(floats + 1);
  if (scratch == nullptr) return false;
  auto* spectrum = reinterpret_cast<fftwf_complex*>(scratch);
  const unsigned flags = FFTW_ESTIMATE;
  plans.forwardAligned = fftwf_plan_dft_r2c_1d(length, scratch, spectrum, flags);
  plans.backwardAligned = fftwf_plan_dft_c2r_1d(length, spectrum, scratch, flags);
  plans.forwardUnaligned = fftwf_plan_dft_r2c_1d(length, scratch, spectrum, flags | FFTW_UNALIGNED);
  plans.backwardUnaligned = fftwf_plan_dft_c2r_1d(length, spectrum, scratch, flags | FFTW_UNALIGNED);
  fftwf_free(scratch);
  if (plans.forwardAligned && plans.backwardAligned && plans.forwardUnaligned && plans.backwardUnaligned)
    return true;
  DestroyPlans(plans);
  return false;
}

}  // namespace

struct DftiDescriptor {
  long length = 0;
  float forwardScale = 1.0f;
  float backwardScale = 1.0f;
  const LengthPlans* plans = nullptr;  // null until committed
};

std::mutex& FftwPlannerLock() {
  // Constant-initialised and made before the plan release below, so it outlives every use at unload.
  static std::mutex lock;
  return lock;
}

namespace {

// Built when the library loads, before any descriptor is committed, so it is destroyed after every
// object made later that may hold one; no transform runs while the library is being unloaded.
struct PlanRelease {
  PlanRelease() {
    FftwPlannerLock();
    PlanCache();
  }
  ~PlanRelease() {
    std::lock_guard lock(FftwPlannerLock());
    auto* cache = &PlanCache();
    for (auto& entry : *cache) DestroyPlans(entry.second);
    delete cache;
    g_plansReleased = true;
  }
} g_planRelease;

}  // namespace

long DftiCreateDescriptor_s_1d(DFTI_DESCRIPTOR_HANDLE* descriptor, int domain, long length) {
  if (descriptor == nullptr) return DFTI_INVALID_CONFIGURATION;
  *descriptor = nullptr;
  if (domain != DFTI_REAL) return domain == DFTI_COMPLEX ? DFTI_UNIMPLEMENTED : DFTI_INVALID_CONFIGURATION;
  if (length < 1 || length > kDftiMaxLength) return DFTI_INVALID_CONFIGURATION;
  auto* created = new (std::nothrow) DftiDescriptor;
  if (created == nullptr) return DFTI_MEMORY_ERROR;
  created->length = length;
  *descriptor = created;
  return DFTI_NO_ERROR;
}

long DftiSetValue(DFTI_DESCRIPTOR_HANDLE descriptor, int parameter, double value) {
  if (descriptor == nullptr) return DFTI_BAD_DESCRIPTOR;
  if (parameter != DFTI_FORWARD_SCALE && parameter != DFTI_BACKWARD_SCALE) return DFTI_UNIMPLEMENTED;
  // Single-precision descriptors keep their scales in single precision.
  if (!std::isfinite(value) || std::fabs(value) > 3.4028234663852886e38) return DFTI_INVALID_CONFIGURATION;
  (parameter == DFTI_FORWARD_SCALE ? descriptor->forwardScale : descriptor->backwardScale) =
      static_cast<float>(value);
  descriptor->plans = nullptr;
  return DFTI_NO_ERROR;
}

long DftiCommitDescriptor(DFTI_DESCRIPTOR_HANDLE descriptor) {
  if (descriptor == nullptr) return DFTI_BAD_DESCRIPTOR;
  try {
    std::lock_guard lock(FftwPlannerLock());
    if (g_plansReleased) return DFTI_MEMORY_ERROR;
    auto& cache = PlanCache();
    auto found = cache.find(descriptor->length);
    if (found == cache.end()) {
      LengthPlans plans;
      if (!MakePlans(descriptor->length, plans)) return DFTI_MEMORY_ERROR;
      found = cache.emplace(descriptor->length, plans).first;
    }
    descriptor->plans = &found->second;  // map nodes never move
    return DFTI_NO_ERROR;
  } catch (const std::bad_alloc&) {
    return DFTI_MEMORY_ERROR;
  }
}

namespace {

void Scale(float* values, size_t count, float scale) {
  if (scale == 1.0f) return;
  for (size_t i = 0; i < count; ++i) values[i] *= scale;
}

bool Aligned(float* buffer) { return fftwf_alignment_of(buffer) == 0; }

}  // namespace

long DftiComputeForward(DFTI_DESCRIPTOR_HANDLE descriptor, float* buffer) {
  if (descriptor == nullptr || descriptor->plans == nullptr) return DFTI_BAD_DESCRIPTOR;
  if (buffer == nullptr) return DFTI_INVALID_CONFIGURATION;
  const LengthPlans& plans = *descriptor->plans;
  auto* spectrum = reinterpret_cast<fftwf_complex*>(buffer);
  fftwf_execute_dft_r2c(Aligned(buffer) ? plans.forwardAligned : plans.forwardUnaligned, buffer, spectrum);
  Scale(buffer, 2 * (static_cast<size_t>(descriptor->length) / 2 + 1), descriptor->forwardScale);
  return DFTI_NO_ERROR;
}

long DftiComputeBackward(DFTI_DESCRIPTOR_HANDLE descriptor, float* buffer) {
  if (descriptor == nullptr || descriptor->plans == nullptr) return DFTI_BAD_DESCRIPTOR;
  if (buffer == nullptr) return DFTI_INVALID_CONFIGURATION;
  const LengthPlans& plans = *descriptor->plans;
  auto* spectrum = reinterpret_cast<fftwf_complex*>(buffer);
  fftwf_execute_dft_c2r(Aligned(buffer) ? plans.backwardAligned : plans.backwardUnaligned, spectrum, buffer);
  Scale(buffer, static_cast<size_t>(descriptor->length), descriptor->backwardScale);
  return DFTI_NO_ERROR;
}

void MKL_Free_Buffers() {}

long DftiFreeDescriptor(DFTI_DESCRIPTOR_HANDLE* descriptor) {
  if (descriptor == nullptr || *descriptor == nullptr) return DFTI_BAD_DESCRIPTOR;
  delete *descriptor;
  *descriptor = nullptr;
  return DFTI_NO_ERROR;
}

}  // namespace tkz::platform
