#include "base/dsp/fractional_interpolation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/random.h"

namespace TKZ5 {
namespace {

constexpr float kGuard = -999.0f;

// A phase table of its own for driving the kernels directly.
struct OwnTable {
  OwnTable(int taps, int phases)
      : values(tkz::platform::MakeAlignedArray<float>(static_cast<size_t>(taps) * (phases + 1))),
        view{taps, phases, values.get()} {}
  float& At(int row, int tap) { return values[static_cast<size_t>(row) * view.taps + tap]; }
  tkz::platform::AlignedArray<float> values;
  tkz::PolyphaseTableView view;
};

// Every row p is an impulse at tap 0 of height p^2: an output tells its phase and weight apart
// (x[n] (p^2 + r ((p + 1)^2 - p^2))), which a table linear in p would not.
OwnTable PhaseSquaredTable(int taps, int phases) {
  OwnTable table(taps, phases);
  for (int p = 0; p <= phases; ++p) table.At(p, 0) = static_cast<float>(p * p);
  return table;
}

using Kernel = std::function<bool(const tkz::PolyphaseTableView&, const float*, double, double, float*, int)>;

struct KernelCase {
  const char* name;
  int taps;
  Kernel run;
};

const KernelCase kFixedAndFloatKernels[] = {
    {"16 x 16", 16, tkz::InterpolatePolyphase16},
    {"8 taps", 8, tkz::InterpolatePolyphase8},
    {"generic 4 taps", 4, tkz::InterpolatePolyphaseGeneric},
    {"generic 12 taps", 12, tkz::InterpolatePolyphaseGeneric},
    {"float", 16, tkz::InterpolatePolyphaseFloat},
    {"float 5 taps", 5, tkz::InterpolatePolyphaseFloat},
};

std::vector<float> Ramp(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i + 1);
  return x;
}

TEST(PolyphaseKernels, PhaseAndWeightComeFromThePosition) {
  const std::vector<float> x = Ramp(64);
  for (const KernelCase& kernel : kFixedAndFloatKernels) {
    const OwnTable table = PhaseSquaredTable(kernel.taps, 16);
    // Start 2.75, step 0.5: indexes 2, 3, 3, 4 with fractions 0.75, 0.25, 0.75, 0.25 (phases 12, 4).
    float out[5] = {kGuard, kGuard, kGuard, kGuard, kGuard};
    ASSERT_TRUE(kernel.run(table.view, x.data(), 2.75, 0.5, out, 4)) << kernel.name;
    EXPECT_EQ(out[0], x[2] * 144) << kernel.name;
    EXPECT_EQ(out[1], x[3] * 16) << kernel.name;
    EXPECT_EQ(out[2], x[3] * 144) << kernel.name;
    EXPECT_EQ(out[3], x[4] * 16) << kernel.name;
    EXPECT_EQ(out[4], kGuard) << kernel.name;

    // A fraction of exactly 0.5 is phase 8 with weight 0; 0.5 + 1/64 is phase 8 with weight 0.25.
    ASSERT_TRUE(kernel.run(table.view, x.data(), 1.5, 0.0, out, 1));
    EXPECT_EQ(out[0], x[1] * 64) << kernel.name;
    ASSERT_TRUE(kernel.run(table.view, x.data(), 1.5 + 1.0 / 64, 0.0, out, 1));
    EXPECT_EQ(out[0], x[1] * 68.25f) << kernel.name;
    // The last phase blends toward row 16.
    ASSERT_TRUE(kernel.run(table.view, x.data(), 7.0 + 31.0 / 32, 0.0, out, 1));
    EXPECT_EQ(out[0], x[7] * (225 + 0.5f * 31)) << kernel.name;
  }
}

TEST(PolyphaseKernels, PositionsBeforeTheSourcePointerTakeTheIndexBelow) {
  // q = -0.25 lies between source[-1] and source[0]: index -1 at phase 12 in every kernel (a
  // truncated index 0 would give the float kernel phase -4, a row before the table).
  const std::vector<float> x = Ramp(64);
  for (const KernelCase& kernel : kFixedAndFloatKernels) {
    const OwnTable table = PhaseSquaredTable(kernel.taps, 16);
    float out[3] = {kGuard, kGuard, kGuard};
    ASSERT_TRUE(kernel.run(table.view, x.data() + 8, -0.25, -0.5, out, 2)) << kernel.name;
    EXPECT_EQ(out[0], x[7] * 144) << kernel.name;
    EXPECT_EQ(out[1], x[7] * 16) << kernel.name;  // -0.75: index -1, phase 4
    EXPECT_EQ(out[2], kGuard) << kernel.name;
  }
}

TEST(PolyphaseKernels, PhaseCountsOtherThanSixteenStayInsideTheTable) {
  // 8 and 32 phases: the phase is the integer part of fraction x P.
  const std::vector<float> x = Ramp(16);
  for (int phases : {8, 32}) {
    const OwnTable table = PhaseSquaredTable(4, phases);
    float out[2] = {kGuard, kGuard};
    const double fraction = 0.3;
    ASSERT_TRUE(tkz::InterpolatePolyphaseGeneric(table.view, x.data(), 3 + fraction, 0.0, out, 1));
    const double u = fraction * phases;
    const int p = static_cast<int>(u);
    EXPECT_NEAR(out[0], x[3] * (p * p + (u - p) * (2 * p + 1)), 1e-4) << phases;
    EXPECT_EQ(out[1], kGuard);
    ASSERT_TRUE(tkz::InterpolatePolyphaseFloat(table.view, x.data(), 3 + fraction, 0.0, out, 1));
    EXPECT_NEAR(out[0], x[3] * (p * p + (u - p) * (2 * p + 1)), 1e-4) << phases;
  }
}

// Reference: the blended dot products in double precision.
double Reference(const tkz::PolyphaseTableView& view, const std::vector<float>& x, double q) {
  const int n = static_cast<int>(q);
  const double u = (q - n) * view.phases;
  const int p = static_cast<int>(u);
  double a = 0, b = 0;
  for (int j = 0; j < view.taps; ++j) {
    a += static_cast<double>(x[n + j]) * view.table[p * view.taps + j];
    b += static_cast<double>(x[n + j]) * view.table[(p + 1) * view.taps + j];
  }
  return a + (u - p) * (b - a);
}

TEST(PolyphaseKernels, GroupsAndRemaindersAgreeWithTheBlendedDotProducts) {
  tkz::platform::SeedRandom(21);
  std::vector<float> x(200);
  for (float& value : x) value = tkz::platform::NextRandom() / 16383.5f - 1.0f;
  for (const KernelCase& kernel : kFixedAndFloatKernels) {
    OwnTable table(kernel.taps, 16);
    for (int e = 0; e < kernel.taps * 17; ++e) table.values[e] = tkz::platform::NextRandom() / 32767.0f;
    for (int count = 1; count <= 9; ++count) {
      std::vector<float> out(count + 3, kGuard);
      const double start = 3.1234, step = 0.8765;
      ASSERT_TRUE(kernel.run(table.view, x.data(), start, step, out.data(), count));
      for (int k = 0; k < count; ++k)
        EXPECT_NEAR(out[k], Reference(table.view, x, start + k * step), 1e-5) << kernel.name << " k=" << k;
      for (int k = count; k < count + 3; ++k) EXPECT_EQ(out[k], kGuard) << kernel.name << " count " << count;
    }
  }
}

// One output of the fixed-point kernels as they are specified, one at a time: the position in 32.32
// fixed point, the index and phase from it; in a group of four each dot product sums its taps in four
// lanes (lane l takes taps l, l + 4, ..) added as (l0 + l1) + (l2 + l3), outside a group in tap order.
float FixedPointOutput(const tkz::PolyphaseTableView& view, const float* x, uint64_t position, bool inGroup) {
  const int64_t index = static_cast<int64_t>(position) >> 32;
  const uint64_t scaled = (position & 0xFFFFFFFFu) * static_cast<uint64_t>(view.phases);
  const int phase = static_cast<int>(scaled >> 32);
  const float weight = static_cast<float>(static_cast<uint32_t>(scaled)) * (1.0f / 4294967296.0f);
  const float* rowA = view.table + static_cast<size_t>(phase) * view.taps;
  const float* rowB = rowA + view.taps;
  const float* s = x + index;
  float a = 0.0f, b = 0.0f;
  if (inGroup) {
    float laneA[4] = {0, 0, 0, 0}, laneB[4] = {0, 0, 0, 0};
    for (int k = 0; k < view.taps; k += 4) {
      for (int l = 0; l < 4; ++l) {
        laneA[l] += s[k + l] * rowA[k + l];
        laneB[l] += s[k + l] * rowB[k + l];
      }
    }
    a = (laneA[0] + laneA[1]) + (laneA[2] + laneA[3]);
    b = (laneB[0] + laneB[1]) + (laneB[2] + laneB[3]);
  } else {
    for (int k = 0; k < view.taps; ++k) {
      a += s[k] * rowA[k];
      b += s[k] * rowB[k];
    }
  }
  return a + weight * (b - a);
}

TEST(PolyphaseKernels, FixedPointOutputsHaveTheBitsOfOneAtATime) {
  // Reads forward and backward, at steps that land on phase boundaries and between them, of lengths
  // that leave 0 .. 3 outputs after the groups of four.
  tkz::platform::SeedRandom(33);
  std::vector<float> x(400);
  for (float& value : x) value = tkz::platform::NextRandom() / 16383.5f - 1.0f;
  const float* middle = x.data() + 200;
  struct Read {
    double start;
    double step;
  };
  const Read reads[] = {{-40.25, 0.5}, {-30.1234, 0.8765}, {60.75, -0.5}, {10.0, 1.0}, {-50.3, 2.37}, {70.9, -1.9}};
  const KernelCase* fixedKernels[] = {&kFixedAndFloatKernels[0], &kFixedAndFloatKernels[1],
                                      &kFixedAndFloatKernels[2], &kFixedAndFloatKernels[3]};
  for (const KernelCase* kernel : fixedKernels) {
    OwnTable table(kernel->taps, 16);
    for (int e = 0; e < kernel->taps * 17; ++e) table.values[e] = tkz::platform::NextRandom() / 16383.5f - 1.0f;
    for (const Read& read : reads) {
      for (int count : {1, 3, 4, 7, 30, 33}) {
        std::vector<float> out(static_cast<size_t>(count), kGuard);
        ASSERT_TRUE(kernel->run(table.view, middle, read.start, read.step, out.data(), count));
        uint64_t position = static_cast<uint64_t>(static_cast<int64_t>(read.start * 4294967296.0));
        const uint64_t increment = static_cast<uint64_t>(static_cast<int64_t>(read.step * 4294967296.0));
        const int grouped = count / 4 * 4;
        for (int k = 0; k < count; ++k, position += increment) {
          const float expected = FixedPointOutput(table.view, middle, position, k < grouped);
          EXPECT_EQ(std::bit_cast<uint32_t>(out[static_cast<size_t>(k)]), std::bit_cast<uint32_t>(expected))
              << kernel->name << " start " << read.start << " count " << count << " k " << k;
        }
      }
    }
  }
}

TEST(PolyphaseKernels, TablesOfTheWrongShapeWriteNothing) {
  const std::vector<float> x = Ramp(40);
  float out[4] = {kGuard, kGuard, kGuard, kGuard};
  const OwnTable sixteen(16, 16), eight(8, 16), six(6, 16), eightByEight(8, 8);
  EXPECT_FALSE(tkz::InterpolatePolyphase16(eight.view, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(tkz::InterpolatePolyphase16(tkz::PolyphaseTableView{}, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(tkz::InterpolatePolyphase8(sixteen.view, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(tkz::InterpolatePolyphase8(eightByEight.view, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(tkz::InterpolatePolyphaseGeneric(six.view, x.data(), 0, 1, out, 4));
  EXPECT_FALSE(tkz::InterpolatePolyphaseFloat(tkz::PolyphaseTableView{}, x.data(), 0, 1, out, 4));
  for (float value : out) EXPECT_EQ(value, kGuard);
}

TEST(PolyphaseFilterBank, BuildsBothLayouts) {
  std::vector<double> h(12);
  for (int e = 0; e < 12; ++e) h[e] = e + 1;  // h[e] = e + 1, so a 0 marks "before the prototype"
  const int taps = 4, phases = 3;

  PolyphaseFilterBank reversed(h.data(), taps, phases, true, 2.0);
  ASSERT_EQ(reversed.Taps(), taps);
  ASSERT_EQ(reversed.Phases(), phases);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(reversed.Table()) % 16, 0u);
  for (int p = 0; p < phases; ++p)
    for (int i = 0; i < taps; ++i)
      EXPECT_EQ(reversed.Table()[p * taps + i], 2.0f * h[i * phases + phases - 1 - p]) << p << "," << i;
  EXPECT_EQ(reversed.Table()[phases * taps + 0], 0.0f);
  for (int i = 1; i < taps; ++i) {
    EXPECT_EQ(reversed.Table()[phases * taps + i], 2.0f * h[i * phases - 1]);
    EXPECT_EQ(reversed.Table()[phases * taps + i], reversed.Table()[i - 1]) << "phase 0 of the tap before";
  }

  PolyphaseFilterBank plain(h.data(), taps, phases, false, 0.0);  // gain 0 means P
  for (int e = 0; e < taps * phases; ++e) EXPECT_EQ(plain.Table()[e], 3.0f * h[e]) << e;
  EXPECT_EQ(plain.Table()[phases * taps + 0], 0.0f);
  for (int i = 1; i < taps; ++i) EXPECT_EQ(plain.Table()[phases * taps + i], plain.Table()[i - 1]);

  // Rebuilding replaces the table; a bad shape leaves no table.
  plain.Build(h.data(), 2, 2, true, 1.0);
  EXPECT_EQ(plain.Taps(), 2);
  plain.Build(h.data(), 0, 3, true, 1.0);
  EXPECT_EQ(plain.Taps(), 0);
  EXPECT_EQ(plain.Phases(), 0);
  EXPECT_EQ(plain.Table(), nullptr);
}

// The prototype whose reversed 16 x 16 table has a unit impulse at tap 0 in every phase.
std::vector<double> ImpulsePrototype() {
  std::vector<double> h(256, 0.0);
  for (int p = 0; p < 16; ++p) h[15 - p] = 1.0;
  return h;
}

TEST(PolyphaseFilterBank, UnitImpulsePhasesCopyTheSource) {
  const std::vector<double> h = ImpulsePrototype();
  const PolyphaseFilterBank bank(h.data(), 16, 16, true, 1.0);
  std::vector<float> x(40);
  for (int i = 0; i < 40; ++i) x[i] = static_cast<float>(i * i) - 7.0f;
  std::vector<float> out(12, kGuard);
  ASSERT_TRUE(bank.Interpolate(x.data(), 0.0, 1.0, out.data(), 11));
  for (int k = 0; k < 11; ++k) EXPECT_EQ(out[k], x[k]) << k;
  EXPECT_EQ(out[11], kGuard);

  // A negative step reads backward.
  ASSERT_TRUE(bank.Interpolate(x.data(), 20.0, -1.0, out.data(), 6));
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], x[20 - k]) << k;

  // Half-way positions blend phase 8 of the impulse table: still x[n] (every phase is the impulse).
  ASSERT_TRUE(bank.Interpolate(x.data(), 3.5, 1.0, out.data(), 2));
  EXPECT_EQ(out[0], x[3]);
}

TEST(PolyphaseFilterBank, SharedBankIsEmptyUntilBuilt) {
  PolyphaseFilterBank& shared = SharedPolyphaseFilterBank();
  shared.Release();
  const std::vector<float> x = Ramp(40);
  float out[4] = {kGuard, kGuard, kGuard, kGuard};
  EXPECT_FALSE(shared.Interpolate(x.data(), 0, 1, out, 4));
  EXPECT_FALSE(InterpolatePolyphaseFloat(x.data(), 0, 1, out, 4));
  EXPECT_EQ(out[0], kGuard);

  const std::vector<double> h = ImpulsePrototype();
  shared.Build(h.data(), 16, 16, true, 1.0);
  EXPECT_TRUE(InterpolatePolyphaseFloat(x.data(), 2.0, 1.0, out, 4));
  EXPECT_EQ(out[3], x[5]);
  EXPECT_TRUE(InterpolatePolyphaseGeneric(x.data(), 1.0, 2.0, out, 4));
  EXPECT_EQ(out[3], x[7]);
  EXPECT_FALSE(InterpolatePolyphase8(x.data(), 0, 1, out, 4)) << "a 16-tap bank is not an 8-tap one";
  shared.Release();
}

TEST(LinearInterpolation, ReadsBetweenNeighbours) {
  const float x[] = {0, 10, 20};
  float out[4] = {kGuard, kGuard, kGuard, kGuard};
  InterpolateLinear(x, 0.5, 0.5, out, 3);
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_EQ(out[1], 10.0f);
  EXPECT_EQ(out[2], 15.0f);
  EXPECT_EQ(out[3], kGuard);

  const std::vector<float> ramp = {0, 4, 8, 12, 16, 20, 24};
  InterpolateLinear(ramp.data(), 2.75, 0.5, out, 4);
  EXPECT_EQ(out[0], 11.0f);
  EXPECT_EQ(out[1], 13.0f);
  EXPECT_EQ(out[2], 15.0f);
  EXPECT_EQ(out[3], 17.0f);
}

}  // namespace
}  // namespace TKZ5
