#include "platform/dfti.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

#include "platform/process_owned.h"

namespace tkz::platform {

namespace {

// The plans of one length, each made when it is first asked for (FFTW's planner is slow enough that a
// process should plan only the lengths and directions it uses). FFTW's new-array execute requires the
// buffer to have the alignment the plan was made for, so each direction has a vector plan for fully
// aligned buffers and an unaligned plan for any other buffer. A plan, once made, is never replaced:
// readers load it without the lock.
//
// FFTW's in-place inverse real transform copies through a buffer it allocates on every execute (at 128
// points and from 512 up for aligned buffers), which no real-time path may do. Its out-of-place plan
// does the same arithmetic without that copy at most lengths, so a backward transform given a work
// buffer runs out of place from a copy of the spectrum in that buffer wherever the two plans are found
// to give the same bits (checked once per length when its plans are made); elsewhere it stays in place.
enum PlanKind {
  kForwardAligned,
  kForwardUnaligned,
  kBackwardAligned,
  kBackwardUnaligned,
  kBackwardAlignedOutOfPlace,
  kPlanKinds
};

// Whether a length's aligned backward transform runs out of place: not known until its plans are made.
enum OutOfPlaceUse : int { kOutOfPlaceUnknown, kOutOfPlaceUsed, kOutOfPlaceUnused };

struct LengthPlans {
  std::atomic<fftwf_plan> plans[kPlanKinds] = {};
  std::atomic<int> outOfPlace{kOutOfPlaceUnknown};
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
  for (auto& plan : plans.plans) {
    if (fftwf_plan made = plan.exchange(nullptr); made != nullptr) fftwf_destroy_plan(made);
  }
}

// Makes plan `kind` of length n; the planner lock is held by the caller. The estimate planner keeps
// results identical from run to run (a measuring planner may pick different algorithms), and a plan
// of one length and kind is the same whenever it is made.
fftwf_plan MakePlan(long n, PlanKind kind) {
  const int length = static_cast<int>(n);
  const size_t floats = 2 * (static_cast<size_t>(n) / 2 + 1);
  float* scratch = fftwf_alloc_real(floats + 1);
  if (scratch == nullptr) return nullptr;
  auto* spectrum = reinterpret_cast<fftwf_complex*>(scratch);
  const unsigned aligned = FFTW_ESTIMATE;
  const unsigned unaligned = FFTW_ESTIMATE | FFTW_UNALIGNED;
  fftwf_plan plan = nullptr;
  switch (kind) {
    case kForwardAligned: plan = fftwf_plan_dft_r2c_1d(length, scratch, spectrum, aligned); break;
    case kForwardUnaligned: plan = fftwf_plan_dft_r2c_1d(length, scratch, spectrum, unaligned); break;
    case kBackwardAligned: plan = fftwf_plan_dft_c2r_1d(length, spectrum, scratch, aligned); break;
    case kBackwardUnaligned: plan = fftwf_plan_dft_c2r_1d(length, spectrum, scratch, unaligned); break;
    case kBackwardAlignedOutOfPlace:
      if (float* output = fftwf_alloc_real(floats); output != nullptr) {
        plan = fftwf_plan_dft_c2r_1d(length, spectrum, output, aligned);
        fftwf_free(output);
      }
      break;
    default: break;
  }
  fftwf_free(scratch);
  return plan;
}

// Whether the out-of-place plan gives exactly the in-place plan's output, tried on a few spectra of
// varied values, the imaginary parts of DC and Nyquist zero in the first and not in the others (FFTW may
// pick another factorisation out of place, whose rounding differs at almost every sample; the same
// factorisation gives the same bits, and both ignore those two imaginary parts). The planner lock is
// held by the caller.
bool SameBackwardOutput(long n, fftwf_plan inPlace, fftwf_plan outOfPlace) {
  constexpr int kSpectra = 4;
  const size_t floats = 2 * (static_cast<size_t>(n) / 2 + 1);
  float* a = fftwf_alloc_real(floats);
  float* b = fftwf_alloc_real(floats);
  float* c = fftwf_alloc_real(floats);
  bool same = a != nullptr && b != nullptr && c != nullptr;
  uint32_t state = 0x2545F491u;
  for (int spectrum = 0; same && spectrum < kSpectra; ++spectrum) {
    for (size_t i = 0; i < floats; ++i) {
      state = state * 1664525u + 1013904223u;
      a[i] = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    if (spectrum == 0) {
      a[1] = 0.0f;
      a[floats - 1] = 0.0f;
    }
    std::copy_n(a, floats, b);
    fftwf_execute_dft_c2r(inPlace, reinterpret_cast<fftwf_complex*>(a), a);
    fftwf_execute_dft_c2r(outOfPlace, reinterpret_cast<fftwf_complex*>(b), c);
    same = std::memcmp(a, c, sizeof(float) * static_cast<size_t>(n)) == 0;
  }
  fftwf_free(a);
  fftwf_free(b);
  fftwf_free(c);
  return same;
}

}  // namespace

// A descriptor holds its settings and the plans of its length, nothing a transform writes: any number
// of threads may compute with one descriptor at once.
struct DftiDescriptor {
  long length = 0;
  float forwardScale = 1.0f;
  float backwardScale = 1.0f;
  LengthPlans* plans = nullptr;  // null until committed
};

std::mutex& FftwPlannerLock() {
  // Constant-initialised and made before the plan release below, so it outlives every use at unload.
  static std::mutex lock;
  return lock;
}

namespace {

// Built when the library loads, before any descriptor is committed, so it is destroyed after every
// object made later that may hold one; no transform runs while the library is being unloaded. A forked
// child leaves its copy of the plans, and FFTW's planner state, to the system: a thread of the parent may
// have held the planner lock at the fork, planning a length or committing a descriptor, and nobody in
// the child would ever let it go; so the child calls FFTW no more either.
struct PlanRelease {
  const ProcessMark loader{};
  PlanRelease() {
    FftwPlannerLock();
    PlanCache();
    AtUnload(unload);
  }
  static void Unload(void* release) {
    if (!static_cast<const PlanRelease*>(release)->loader.IsThisProcess()) return;
    std::lock_guard lock(FftwPlannerLock());
    auto* cache = &PlanCache();
    for (auto& entry : *cache) DestroyPlans(entry.second);
    delete cache;
    g_plansReleased = true;
  }
  UnloadStep unload{&Unload, this};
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
    descriptor->plans = &PlanCache()[descriptor->length];  // map nodes never move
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

// Plan `kind` of the descriptor's length: the one made before, or one made now under the planner lock
// (null when it cannot be made).
fftwf_plan PlanOf(const DftiDescriptor& descriptor, PlanKind kind) {
  std::atomic<fftwf_plan>& slot = descriptor.plans->plans[kind];
  if (fftwf_plan plan = slot.load(std::memory_order_acquire); plan != nullptr) return plan;
  std::lock_guard lock(FftwPlannerLock());
  if (g_plansReleased) return nullptr;
  fftwf_plan plan = slot.load(std::memory_order_relaxed);
  if (plan == nullptr) {
    plan = MakePlan(descriptor.length, kind);
    slot.store(plan, std::memory_order_release);
  }
  // The aligned inverse decides, once, whether its length runs out of place.
  LengthPlans& plans = *descriptor.plans;
  if (kind == kBackwardAligned && plan != nullptr &&
      plans.outOfPlace.load(std::memory_order_relaxed) == kOutOfPlaceUnknown) {
    fftwf_plan outOfPlace = MakePlan(descriptor.length, kBackwardAlignedOutOfPlace);
    const bool used = outOfPlace != nullptr && SameBackwardOutput(descriptor.length, plan, outOfPlace);
    if (used) {
      plans.plans[kBackwardAlignedOutOfPlace].store(outOfPlace, std::memory_order_release);
    } else if (outOfPlace != nullptr) {
      fftwf_destroy_plan(outOfPlace);
    }
    plans.outOfPlace.store(used ? kOutOfPlaceUsed : kOutOfPlaceUnused, std::memory_order_release);
  }
  return plan;
}

// The aligned backward transform of a length whose out-of-place plan gives the in-place bits: the
// spectrum copied into the caller's work buffer and transformed from there into the buffer. False when
// the length does not run out of place.
bool BackwardOutOfPlace(const DftiDescriptor& descriptor, fftwf_plan inPlace, float* buffer, float* work) {
  const LengthPlans& plans = *descriptor.plans;
  if (inPlace == nullptr || plans.outOfPlace.load(std::memory_order_acquire) != kOutOfPlaceUsed) return false;
  const fftwf_plan plan = plans.plans[kBackwardAlignedOutOfPlace].load(std::memory_order_acquire);
  if (plan == nullptr) return false;
  std::copy_n(buffer, 2 * (static_cast<size_t>(descriptor.length) / 2 + 1), work);
  fftwf_execute_dft_c2r(plan, reinterpret_cast<fftwf_complex*>(work), buffer);
  return true;
}

}  // namespace

long DftiPreparePlans(DFTI_DESCRIPTOR_HANDLE descriptor, bool forward, bool backward) {
  if (descriptor == nullptr || descriptor->plans == nullptr) return DFTI_BAD_DESCRIPTOR;
  if (forward && PlanOf(*descriptor, kForwardAligned) == nullptr) return DFTI_MEMORY_ERROR;
  if (backward && PlanOf(*descriptor, kBackwardAligned) == nullptr) return DFTI_MEMORY_ERROR;
  return DFTI_NO_ERROR;
}

long DftiComputeForward(DFTI_DESCRIPTOR_HANDLE descriptor, float* buffer) {
  if (descriptor == nullptr || descriptor->plans == nullptr) return DFTI_BAD_DESCRIPTOR;
  if (buffer == nullptr) return DFTI_INVALID_CONFIGURATION;
  const size_t floats = 2 * (static_cast<size_t>(descriptor->length) / 2 + 1);
  const fftwf_plan plan = PlanOf(*descriptor, Aligned(buffer) ? kForwardAligned : kForwardUnaligned);
  if (plan == nullptr) {
    std::fill_n(buffer, floats, 0.0f);
    return DFTI_MEMORY_ERROR;
  }
  fftwf_execute_dft_r2c(plan, buffer, reinterpret_cast<fftwf_complex*>(buffer));
  Scale(buffer, floats, descriptor->forwardScale);
  return DFTI_NO_ERROR;
}

long DftiComputeBackward(DFTI_DESCRIPTOR_HANDLE descriptor, float* buffer) {
  return DftiComputeBackwardWith(descriptor, buffer, nullptr);
}

long DftiComputeBackwardWith(DFTI_DESCRIPTOR_HANDLE descriptor, float* buffer, float* work) {
  if (descriptor == nullptr || descriptor->plans == nullptr) return DFTI_BAD_DESCRIPTOR;
  if (buffer == nullptr) return DFTI_INVALID_CONFIGURATION;
  const bool aligned = Aligned(buffer);
  const fftwf_plan plan = PlanOf(*descriptor, aligned ? kBackwardAligned : kBackwardUnaligned);
  if (plan == nullptr) {
    std::fill_n(buffer, static_cast<size_t>(descriptor->length), 0.0f);
    return DFTI_MEMORY_ERROR;
  }
  const bool outOfPlace =
      aligned && work != nullptr && Aligned(work) && BackwardOutOfPlace(*descriptor, plan, buffer, work);
  if (!outOfPlace) fftwf_execute_dft_c2r(plan, reinterpret_cast<fftwf_complex*>(buffer), buffer);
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
