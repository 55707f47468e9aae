#include "base/random/random_generators.h"

#include <cmath>
#include <ctime>
#include <mutex>

#include "platform/random.h"

namespace TKZ5 {

namespace {

// Minimal-standard generator constants; Schrage's factorisation of the modulus (127773 x 16807 + 2836)
// keeps every product inside 32 bits.
constexpr int32_t kModulus = 2147483647;
constexpr int32_t kMultiplier = 16807;
constexpr int32_t kQuotient = 127773;
constexpr int32_t kRemainder = 2836;
constexpr int kTableSize = 32;
// Warm-up steps before the table is filled; the table then takes the next kTableSize steps.
constexpr int kWarmUpSteps = 8;
// (modulus - 1) / table size + 1: maps an output word onto a table slot.
constexpr int32_t kSlotDivisor = 1 + (kModulus - 1) / kTableSize;
// 1 - 1.2e-7: the largest value Uniform returns, so that callers can rely on an open interval.
constexpr float kLargestUniform = static_cast<float>(1.0 - 1.2e-7);

// One state for the whole process with the lock that every draw holds while it uses the state.
template <class State>
struct Shared {
  std::mutex lock;
  State state;
};

template <class State>
Shared<State>& ProcessWide() {
  static Shared<State> shared;
  return shared;
}

// The polar method: two values drawn uniformly from (-1, 1) until their point lies inside the unit
// circle and off the centre; the pair of Gaussian values is (u1, u2) x factor. The two generators
// differ in whether a point on the circle itself is kept (it gives the pair (0, 0)).
template <class Real>
struct PolarPair {
  Real u1;
  Real u2;
  Real factor;
};

template <class Real, class DrawUniform>
PolarPair<Real> DrawPolarPair(DrawUniform drawUniform, bool keepUnitRadius) {
  Real u1 = 0;
  Real u2 = 0;
  Real radius = 0;
  do {
    u1 = Real(2) * drawUniform() - Real(1);
    u2 = Real(2) * drawUniform() - Real(1);
    radius = u1 * u1 + u2 * u2;
  } while ((keepUnitRadius ? radius > Real(1) : radius >= Real(1)) || radius == Real(0));
  const Real factor = static_cast<Real>(std::sqrt(-2.0 * std::log(static_cast<double>(radius)) / radius));
  return {u1, u2, factor};
}

// Shared by every CRandomFunction of the process.
struct MinimalStandardState {
  int32_t lastOutput = 0;
  int32_t table[kTableSize] = {};
  bool hasCachedGaussian = false;
  float cachedGaussian = 0.0f;
};

int32_t MinimalStandardStep(int32_t seed) {
  const int32_t k = seed / kQuotient;
  seed = kMultiplier * (seed - k * kQuotient) - kRemainder * k;
  if (seed < 0) seed += kModulus;
  return seed;
}

// Uniform with the shared state already locked by the caller.
float UniformLocked(MinimalStandardState& state, int32_t& seed) {
  if (seed <= 0 || state.lastOutput == 0) {
    // -seed would overflow for the most negative seed, and -(2^31 - 1) is the modulus, the
    // recurrence's fixed point 0 (a value of 0 and a table of zeros); both restart from 1 as 0 does.
    seed = (seed <= -kModulus || -seed < 1) ? 1 : -seed;
    for (int step = kTableSize + kWarmUpSteps - 1; step >= 0; --step) {
      seed = MinimalStandardStep(seed);
      if (step < kTableSize) state.table[step] = seed;
    }
    state.lastOutput = state.table[0];
  }
  seed = MinimalStandardStep(seed);
  const int32_t slot = state.lastOutput / kSlotDivisor;
  state.lastOutput = state.table[slot];
  state.table[slot] = seed;
  const float value = static_cast<float>(static_cast<double>(state.lastOutput) / kModulus);
  return value > kLargestUniform ? kLargestUniform : value;
}

// The Gaussian pair cache shared by every CRandomGen of the process.
struct PairCache {
  bool hasCached = false;
  double secondUniform = 0.0;
  double factor = 0.0;
};

constexpr double kTwoTo32 = 4294967296.0;

struct RangeLimits {
  int32_t low;
  int32_t high;
  double scale;
};

constexpr RangeLimits kRanges[CRandomGen::kRangeCount] = {
    {-20, 20, 10.0}, {-40, 40, 20.0}, {-60, 60, 30.0}, {-120, 120, 60.0}, {-240, 240, 120.0},
};

}  // namespace

CRandomFunction::~CRandomFunction() = default;

float CRandomFunction::Uniform(int32_t& seed) {
  Shared<MinimalStandardState>& shared = ProcessWide<MinimalStandardState>();
  std::lock_guard<std::mutex> guard(shared.lock);
  return UniformLocked(shared.state, seed);
}

float CRandomFunction::Gaussian(int32_t& seed) {
  Shared<MinimalStandardState>& shared = ProcessWide<MinimalStandardState>();
  std::lock_guard<std::mutex> guard(shared.lock);
  MinimalStandardState& state = shared.state;
  if (seed >= 0 && state.hasCachedGaussian) {
    state.hasCachedGaussian = false;
    return state.cachedGaussian;
  }
  const PolarPair<float> pair =
      DrawPolarPair<float>([&] { return UniformLocked(state, seed); }, /*keepUnitRadius=*/false);
  state.cachedGaussian = pair.u1 * pair.factor;
  state.hasCachedGaussian = true;
  return pair.u2 * pair.factor;
}

float CRandomFunction::GaussianScaled(float x) {
  tkz::platform::SeedRandom(static_cast<uint32_t>(std::time(nullptr)));
  int32_t seed = -50;
  return Gaussian(seed) * x / 2.0f;
}

CRandomGen::CRandomGen() : seed_(static_cast<uint32_t>(std::time(nullptr))) {}

CRandomGen::~CRandomGen() = default;

void CRandomGen::SetRange(int32_t code) {
  if (code < 0 || code >= kRangeCount) return;
  rangeCode_ = code;
  low_ = kRanges[code].low;
  high_ = kRanges[code].high;
  scale_ = kRanges[code].scale;
}

uint32_t CRandomGen::NextRaw() {
  seed_ = seed_ * kMultiplier + 1u;
  return seed_;
}

int32_t CRandomGen::NextInt(int32_t n) {
  return static_cast<int32_t>(static_cast<double>(NextRaw()) / kTwoTo32 * n);
}

double CRandomGen::NextUniform() { return static_cast<double>(NextRaw()) / kTwoTo32; }

double CRandomGen::NextGaussian() {
  Shared<PairCache>& shared = ProcessWide<PairCache>();
  std::lock_guard<std::mutex> guard(shared.lock);
  PairCache& cache = shared.state;
  if (cache.hasCached) {
    cache.hasCached = false;
    return cache.factor * cache.secondUniform;
  }
  const PolarPair<double> pair = DrawPolarPair<double>([this] { return NextUniform(); }, /*keepUnitRadius=*/true);
  cache.secondUniform = pair.u2;
  cache.factor = pair.factor;
  cache.hasCached = true;
  return pair.factor * pair.u1;
}

int32_t CRandomGen::NextGaussianInt() {
  double value = 0.0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    value = std::floor(scale_ * NextGaussian());
    if (value >= low_ && value <= high_) return static_cast<int32_t>(value);
  }
  if (value < low_) return low_;
  return high_;
}

double CRandomGen::NextGaussianClamped() {
  double value = 0.0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    value = scale_ * NextGaussian();
    if (value >= low_ && value <= high_) return value;
  }
  return value < low_ ? static_cast<double>(low_) : static_cast<double>(high_);
}

}  // namespace TKZ5
