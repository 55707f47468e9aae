#include "base/random/fluctuation_source.h"

#include <cmath>
#include <ctime>

#include "base/random/random_generators.h"
#include "platform/random.h"

namespace TKZ5 {

namespace {

constexpr int32_t kLength = FluctuationSource::kTableLength;

struct FluctuationTables {
  float noise[kLength];
  float uniform[kLength];
};

// A private 32-bit congruential sequence (the multiplier of CRandomGen), so that building the tables
// neither depends on nor disturbs any generator state the engine draws from.
class TableSequence {
 public:
  explicit TableSequence(uint32_t seed) : state_(seed) {}
  double NextUnit() {
    state_ = state_ * CRandomGen::kMultiplier + 1u;
    return static_cast<double>(state_) / 4294967296.0;
  }
  // Polar-method Gaussian of mean 0 and variance 1.
  double NextGaussian() {
    for (;;) {
      const double u1 = 2.0 * NextUnit() - 1.0;
      const double u2 = 2.0 * NextUnit() - 1.0;
      const double radius = u1 * u1 + u2 * u2;
      if (radius > 0.0 && radius < 1.0) return u1 * std::sqrt(-2.0 * std::log(radius) / radius);
    }
  }

 private:
  uint32_t state_;
};

// The noise table is a Gaussian sequence of standard deviation 0.36 held inside [-0.92, 1.0]; the
// uniform table a uniform sequence in [0, 1). Each starts with the values the planners were tuned
// on; the rest is any fixed sequence of the same character.
FluctuationTables BuildTables() {
  constexpr float kNoiseStart[] = {0.13932f, -0.11611f, -0.23125f, -0.04893f};
  constexpr float kUniformStart[] = {0.54587f, 0.42935f, 0.72125f, 0.97699f};
  constexpr int kStartCount = 4;
  constexpr double kNoiseDeviation = 0.36;
  constexpr double kNoiseLowest = -0.92;
  constexpr double kNoiseHighest = 1.0;

  FluctuationTables tables{};
  TableSequence noiseSequence(0x6E6F6973u);
  TableSequence uniformSequence(0x756E6966u);
  for (int i = 0; i < kLength; ++i) {
    if (i < kStartCount) {
      tables.noise[i] = kNoiseStart[i];
      tables.uniform[i] = kUniformStart[i];
      continue;
    }
    const double noise = kNoiseDeviation * noiseSequence.NextGaussian();
    tables.noise[i] = static_cast<float>(std::fmin(std::fmax(noise, kNoiseLowest), kNoiseHighest));
    const float unit = static_cast<float>(uniformSequence.NextUnit());
    // Rounding to single precision can reach 1.0; the table stays below it.
    tables.uniform[i] = unit < 1.0f ? unit : std::nextafter(1.0f, 0.0f);
  }
  return tables;
}

const FluctuationTables& Tables() {
  static const FluctuationTables tables = BuildTables();
  return tables;
}

// The table slot of time t: its fraction in 1/1024ths, the integer part taken of t rounded to single
// precision (so the fraction can fall just below 0 or reach 1 for large t). Kept within int range.
int32_t SlotOf(double t) {
  const double position = (t - std::floor(static_cast<double>(static_cast<float>(t)))) * kLength;
  if (!(position > -2.0 * kLength && position < 2.0 * kLength)) return 0;  // NaN or beyond any slot
  return static_cast<int32_t>(position);
}

// Steps to the next entry when the slot repeats. Indexes outside the table (from a time whose single
// precision rounding lies above it) start it again at 0, as the entry after the last one does.
int32_t NextIndex(int32_t slot, int32_t& lastSlot, int32_t& lastIndex) {
  int32_t index = slot == lastSlot ? lastIndex + 1 : slot;
  if (index >= kLength || index < 0) index = 0;
  lastSlot = slot;
  lastIndex = index;
  return index;
}

}  // namespace

const float* FluctuationSource::NoiseTable() { return Tables().noise; }

const float* FluctuationSource::UniformTable() { return Tables().uniform; }

float FluctuationSource::Draw(float base, float scale, double t) {
  if (enabled == 0) return base;
  if (useTables != 0) {
    const int32_t index = NextIndex(SlotOf(t), lastDrawSlot, lastDrawIndex);
    return base + scale * Tables().noise[index];
  }
  // A seed in -99..0: a negative seed restarts the shared generator, 0 takes the waiting second
  // value of the previous pair.
  int32_t seed = tkz::platform::NextRandom() * -100 / 32768;
  CRandomFunction generator;
  return base + scale * generator.Gaussian(seed) / 2.5f;
}

float FluctuationSource::DrawUniform(double t) {
  if (enabled == 0) return 0.0f;
  if (useTables != 0) {
    const int32_t index = NextIndex(SlotOf(t), lastUniformSlot, lastUniformIndex);
    return Tables().uniform[index];
  }
  tkz::platform::SeedRandom(static_cast<uint32_t>(std::time(nullptr)));
  return static_cast<float>(tkz::platform::NextRandom()) / static_cast<float>(tkz::platform::kRandomMax);
}

}  // namespace TKZ5
