// The voice-quality passes' faster forms against the plain computations they replace: the same bits
// on varied inputs, including silent, infinite and NaN levels and zero, neutral and NaN amounts.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/curves/envelope.h"
#include "synth/vqm/vqm_effects.h"
#include "synth/vqm/vqm_gains.h"
#include "synth/vqm/vqm_morph_voice.h"
#include "voicedb/vqm_samples.h"

namespace TKZ5 {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Equal bits, or both NaN (a NaN's payload may come from either operand).
::testing::AssertionResult SameFloat(float a, float b) {
  // Bits are compared, so +0.0 and -0.0 count as different, while any two NaNs count as equal
  // whatever their sign or payload.
  if (std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a << " vs " << b;
}

// The kernel smoothing as one sum per point over the window's part inside the grid.
void ReferenceSmooth(const VQMFrameBuffers& k, const float* in, float* out) {
  // Half the kernel's reach on each side, taking an odd length: a kernel of 9 gives 4 points
  // either side.
  const int32_t half = (k.kernelLength - 1) / 2;
  for (int32_t i = 0; i < k.gridSize; ++i) {
    double sum = 0.0;
    // The window is clipped to the grid, so near either end only part of the kernel contributes,
    // and j - i + half still runs from 0 up to kernelLength - 1.
    for (int32_t j = std::max(i - half, 0); j <= std::min(i + half, k.gridSize - 1); ++j) {
      sum += static_cast<double>(k.kernel[static_cast<size_t>(j - i + half)]) * in[j];
    }
    // The divisor is read from the buffers' own per-point sums, not from the clipped window. A
    // point whose sum is not positive passes its input through unchanged.
    const float norm = k.sums[static_cast<size_t>(i)];
    out[i] = norm > 0.0f ? static_cast<float>(sum / norm) : in[i];
  }
}

TEST(VQMFastPaths, KernelSmoothingGivesThePlainSumsBitsOverTheGridAndAtSinglePoints) {
  struct Case {
    int32_t grid;
    float bandwidth;
  };
  // The breathy voice's grid, grids that are no whole number of blocks, a window wider than the grid.
  const Case cases[] = {{512, 4000.0f}, {100, 4000.0f}, {37, 9000.0f}, {17, 1000.0f}, {8, 40000.0f}, {1, 4000.0f}};
  // A fixed seed keeps the random levels the same on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> level(-120.0f, 20.0f);
  for (const Case& c : cases) {
    VQMFrameBuffers k;
    k.Configure(c.grid, c.bandwidth, 44100.0f, 0);
    // Variant 0 is random levels. Variants 1 and 2 are all +0 and all -0, whose result signs must
    // match. Variant 3 puts a NaN in the middle, variant 4 puts opposite infinities at the ends,
    // and variant 5 puts one -FLT_MAX.
    for (int variant = 0; variant < 6; ++variant) {
      std::vector<float> in(static_cast<size_t>(c.grid));
      for (float& v : in) v = level(random);
      if (variant == 1) std::fill(in.begin(), in.end(), 0.0f);
      if (variant == 2) std::fill(in.begin(), in.end(), -0.0f);
      if (variant == 3) in[in.size() / 2] = kNaN;
      if (variant == 4) in.front() = -kInf, in.back() = kInf;
      if (variant == 5) in[in.size() / 3] = -FLT_MAX;
      std::vector<float> fast(in.size()), plain(in.size());
      k.Smooth(in.data(), fast.data());
      ReferenceSmooth(k, in.data(), plain.data());
      for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_TRUE(SameFloat(fast[i], plain[i])) << "grid " << c.grid << " variant " << variant << " point " << i;
      }
      // Single points: every point, every third one (groups that leave lanes over), the two ends.
      for (int32_t stride : {1, 3, c.grid}) {
        std::vector<int32_t> points;
        // A stride of the grid size gives point 0 only, so the last point is added after it. For a
        // grid of 1, point 0 is already the last, and nothing is added.
        for (int32_t i = 0; i < c.grid; i += stride) points.push_back(i);
        if (points.back() != c.grid - 1) points.push_back(c.grid - 1);
        std::vector<float> at(points.size());
        k.SmoothAt(in.data(), points.data(), static_cast<int32_t>(points.size()), at.data());
        for (size_t j = 0; j < points.size(); ++j) {
          EXPECT_TRUE(SameFloat(at[j], plain[static_cast<size_t>(points[j])]))
              << "grid " << c.grid << " variant " << variant << " point " << points[j] << " stride " << stride;
        }
      }
    }
  }
}


// The tense envelope pass as first written: each mean reads and weighs its envelope levels itself.
constexpr double kDbToLn = 0.1151292546497;

// The maximum is taken over all points, with the first index winning ties because the comparison
// is strict. The second is taken over interior points only, 1 to n - 2, skipping the maximum's
// index. With fewer than three points it stays at -200.
void StrongestLevels(const CEnvelope& envelope, float* max, float* second) {
  const int32_t n = envelope.GetPointCount();
  int32_t at = -1;
  *max = -200.0f;
  for (int32_t i = 0; i < n; ++i) {
    if (at < 0 || envelope.PointAt(i).value > *max) {
      *max = envelope.PointAt(i).value;
      at = i;
    }
  }
  *second = -200.0f;
  bool found = false;
  for (int32_t i = 1; i + 1 < n; ++i) {
    if (i == at) continue;
    if (!found || envelope.PointAt(i).value > *second) {
      *second = envelope.PointAt(i).value;
      found = true;
    }
  }
}

void RaisePoint(CEnvelope& envelope, int32_t i, float delta, const float* frequencies, float* levels, int32_t count) {
  envelope.PointAt(i).value += delta;
  // Envelope point i stands for harmonic i - 1 of the arrays, because the arrays hold no entry for
  // the point at position 0. Only harmonics with a positive frequency get the same change.
  if (frequencies != nullptr && levels != nullptr && i >= 1 && i - 1 < count && frequencies[i - 1] > 0.0f) {
    levels[i - 1] += delta;
  }
}

void ReferenceTenseShape(const CEnvelope& tilt, CEnvelope& peakEnvelope, CEnvelope& smoothed, CEnvelope* envelope,
                         const float* frequencies, float* levels, int32_t count, float f0, float rate, float amount) {
  // Written as a negation so that a NaN amount also returns with nothing changed.
  if (!(amount >= 0.5f)) return;
  const float nyquist = rate * 0.5f;
  if (!(nyquist > 0.0f)) return;
  // The lift maps amounts from 0.5 to 1 onto 0 to 1, so 0.8 gives 0.6.
  const float lift = (amount - 0.5f) * 2.0f;
  if (envelope == nullptr) {
    if (frequencies == nullptr || levels == nullptr || count <= 0) return;
    peakEnvelope.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
    for (int32_t i = 0; i < count; ++i) {
      if (frequencies[i] > 0.0f) peakEnvelope.SetValue(frequencies[i] / nyquist, levels[i]);
    }
    const int32_t n = peakEnvelope.GetPointCount();
    // The end point at 1.0 is set 3 dB below point n - 2, or below point 0 when there are fewer
    // than two points.
    peakEnvelope.SetValue(1.0, peakEnvelope.PointAt(n >= 2 ? n - 2 : 0).value - 3.0f);
    envelope = &peakEnvelope;
  }
  CEnvelope& env = *envelope;
  const int32_t n = env.GetPointCount();
  if (n <= 0) return;
  float max1 = 0.0f;
  float m1 = 0.0f;
  // The two strongest levels before shaping, kept for the loudness check after it.
  StrongestLevels(env, &max1, &m1);
  // The level at the fundamental, read at f0 / nyquist.
  const float h = env.GetValue(f0 / nyquist);
  smoothed.Setup(tkz::kEnvelopePoints, 1, 1, -200.0f, 200.0f, 0.0f, 1, 0, 0);
  // Means are taken every 300 Hz below Nyquist. At a Nyquist of 22050 that is l = 0, 300, …,
  // 21900, which makes 74 points.
  for (float l = 0.0f; l < nyquist; l += 300.0f) {
    double sum = 0.0;
    double weights = 0.0;
    // Samples are taken every 250 Hz within ±2000 Hz of l, clipped at 0, with a triangular weight
    // that falls to 0 at the window's edges. The exponent is ln 10 / 20 times the level, so exp
    // gives 10^(level / 20), and a silent -FLT_MAX level gets no weight.
    for (float m = std::max(l - 2000.0f, 0.0f); m <= l + 2000.0f; m += 250.0f) {
      const float level = env.GetValue(m / nyquist);
      const double power = level == -FLT_MAX ? 0.0 : std::exp(level * kDbToLn) * 32768.0;
      const double w = std::sqrt(power) * (1.0 - std::fabs(m - l) / 2000.0f);
      sum += w * level;
      weights += w;
    }
    // No weight, or a non-finite mean from infinite or NaN levels, gives -200 instead.
    const float mean = weights > 0.0 && std::isfinite(sum / weights) ? static_cast<float>(sum / weights) : -200.0f;
    smoothed.SetValue(l / nyquist, mean);
  }
  const int32_t s = smoothed.GetPointCount();
  if (s >= 2) {
    // The two end means copy their inner neighbours.
    smoothed.PointAt(0).value = smoothed.PointAt(1).value;
    smoothed.PointAt(s - 1).value = smoothed.PointAt(s - 2).value;
  }
  // The shaping starts at point 2, so points 0 and 1 are not raised; point 1 is set to the
  // fundamental's level at the end.
  for (int32_t i = 2; i < n; ++i) {
    const double x = env.PointAt(i).position;
    // A point is raised only where the tilt target plus h lies above the smoothed mean, scaled by
    // the lift, so it is never lowered.
    const float delta = lift * std::max(0.0f, tilt.GetValue(x) + h - smoothed.GetValue(x));
    RaisePoint(env, i, delta, frequencies, levels, count);
  }
  float max2 = 0.0f;
  float m2 = 0.0f;
  StrongestLevels(env, &max2, &m2);
  const float before = (max1 + m1) * 0.5f;
  const float after = (max2 + m2) * 0.5f;
  // If the mean of the two strongest levels rose by more than 3 dB, every point is pulled down by
  // the excess. A rise from -10 to -5 gives a pull of -2.
  if (after > before + 3.0f) {
    const float pull = -(after - before - 3.0f);
    for (int32_t i = 0; i < n; ++i) RaisePoint(env, i, pull, frequencies, levels, count);
  }
  if (n >= 2) env.PointAt(1).value = h;
}

// A harmonic envelope at f0 over 0..nyquist with levels by shape; its frequencies and levels beside.
void MakeHarmonicEnvelope(CEnvelope& e, std::vector<float>& frequencies, std::vector<float>& levels, float f0,
                          float nyquist, int shape) {
  e.Setup(tkz::kEnvelopePoints, 1, 1, -20000.0f, 20000.0f, 0.0f, 1, 0, 0);
  frequencies.clear();
  levels.clear();
  // A point at position 0 comes first, so envelope point k is harmonic k and array entry k - 1, as
  // RaisePoint expects.
  e.SetValue(0.0, -10.0f);
  // The seed depends only on the shape, so the two envelopes built for one comparison carry the
  // same jitter.
  std::mt19937 random(static_cast<uint32_t>(shape + 11));
  std::uniform_real_distribution<float> jitter(-15.0f, 15.0f);
  // Harmonics below Nyquist, at most 200 of them: f0 = 200 at a Nyquist of 22050 gives 110.
  for (int k = 1; static_cast<float>(k) * f0 < nyquist && k <= 200; ++k) {
    const float f = f0 * static_cast<float>(k);
    // The level falls 6 dB per octave from -10 dB. Shape 0 has no jitter; shapes 2, 3 and 4 each
    // plant one silent, NaN or infinite level.
    float db = -10.0f - 6.0f * std::log2(static_cast<float>(k));
    if (shape >= 1) db += jitter(random);
    if (shape == 2 && k == 7) db = -FLT_MAX;
    if (shape == 3 && k == 5) db = kNaN;
    if (shape == 4 && k == 3) db = kInf;
    frequencies.push_back(f);
    levels.push_back(db);
    e.SetValue(f / nyquist, db);
  }
  e.SetValue(1.0, levels.empty() ? -20.0f : levels.back() - 3.0f);
}

// One tense pass and the plain pass on the same harmonic envelope, compared point by point.
void ExpectTensePassesAgree(CVQMTense& tense, int shape, float rate, float f0, float amount, bool fromPeaks) {
  CEnvelope peakEnvelope, smoothed;
  CEnvelope fast, plain;
  std::vector<float> frequencies, levelsFast, levelsPlain;
  // Both calls fill the same frequency vector with equal values, so one copy serves both passes.
  MakeHarmonicEnvelope(fast, frequencies, levelsFast, f0, rate * 0.5f, shape);
  MakeHarmonicEnvelope(plain, frequencies, levelsPlain, f0, rate * 0.5f, shape);
  const int32_t count = static_cast<int32_t>(frequencies.size());
  // When reading from peaks, neither pass is handed an envelope, so the two envelopes stay as
  // built and only the levels and the means can differ.
  tense.ShapeEnvelope(fromPeaks ? nullptr : &fast, frequencies.data(), levelsFast.data(), count, f0, rate, amount);
  ReferenceTenseShape(tense.TiltTarget(), peakEnvelope, smoothed, fromPeaks ? nullptr : &plain, frequencies.data(),
                      levelsPlain.data(), count, f0, rate, amount);
  const std::string at = "shape " + std::to_string(shape) + " rate " + std::to_string(rate) + " f0 " +
                         std::to_string(f0) + " amount " + std::to_string(amount) + (fromPeaks ? " from peaks" : "");
  ASSERT_EQ(fast.GetPointCount(), plain.GetPointCount()) << at;
  for (int32_t i = 0; i < fast.GetPointCount(); ++i) {
    EXPECT_TRUE(SameFloat(fast.PointAt(i).value, plain.PointAt(i).value)) << at << " point " << i;
  }
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_TRUE(SameFloat(levelsFast[static_cast<size_t>(i)], levelsPlain[static_cast<size_t>(i)]))
        << at << " level " << i;
  }
  // The means are compared only for amounts of 0.5 or more, which leaves out the NaN amount.
  if (amount >= 0.5f) {
    const CEnvelope& s = tense.SmoothedEnvelope();
    ASSERT_EQ(s.GetPointCount(), smoothed.GetPointCount()) << at;
    for (int32_t i = 0; i < s.GetPointCount(); ++i) {
      EXPECT_TRUE(SameFloat(s.PointAt(i).value, smoothed.PointAt(i).value)) << at << " mean " << i;
    }
  }
}

// Effects made for odd Nyquist frequencies, fed rates whose Nyquist frequency is no whole number of
// hertz, below one smoothing reach, or beyond the largest grid the effect keeps.
TEST(VQMFastPaths, TensePassAgreesAtOddRates) {
  struct Case {
    float madeFor;
    float rate;
  };
  // f0 is the rate over 300. A rate of 22050.5 gives 73.5 Hz. A rate of 7 gives a Nyquist of 3.5
  // Hz, so only the mean at 0 Hz is taken.
  const Case cases[] = {{11025.25f, 22050.5f}, {11025.25f, 8000.0f}, {11025.25f, 44100.7f}, {11025.25f, 300.0f},
                        {11025.25f, 7.0f},     {150.0f, 1000.0f},    {0.0f, 16000.0f},     {4.0e6f, 8.5e6f}};
  for (const Case& c : cases) {
    std::unique_ptr<CVQMTense> tense(
        static_cast<CVQMTense*>(CreateVQMEffect(VQMSampleSet::kTense, 2048, 256.0 / 44100.0, c.madeFor, 10, 1)));
    ASSERT_NE(tense, nullptr);
    // Shapes 0, 2 and 4: no jitter, a silent harmonic and an infinite one.
    for (int shape = 0; shape < 5; shape += 2) {
      for (const bool fromPeaks : {false, true}) {
        ExpectTensePassesAgree(*tense, shape, c.rate, c.rate / 300.0f, 0.8f, fromPeaks);
      }
    }
  }
}

TEST(VQMFastPaths, TenseEnvelopePassGivesThePlainPassBits) {
  std::unique_ptr<CVQMTense> tense(
      static_cast<CVQMTense*>(CreateVQMEffect(VQMSampleSet::kTense, 2048, 256.0 / 44100.0, 22050.0f, 10, 1)));
  // 0.5 is the boundary where the lift is 0, and NaN must leave everything untouched.
  const float amounts[] = {0.0f, 0.3f, 0.5f, 0.62f, 0.99f, 1.0f, kNaN};
  // Rates at, below and above the effect's own (whose grid then ends before the last means).
  const float rates[] = {44100.0f, 22050.0f, 48000.0f, 96000.0f};
  const float pitches[] = {110.0f, 200.0f, 523.0f, 1500.0f};
  for (int shape = 0; shape < 5; ++shape) {
    for (const float rate : rates) {
      for (const float f0 : pitches) {
        for (const float amount : amounts) {
          for (const bool fromPeaks : {false, true}) ExpectTensePassesAgree(*tense, shape, rate, f0, amount, fromPeaks);
        }
      }
    }
  }
}

// The readable run of an interpolator read as found output by output.
void ReferenceReadableRange(double start, double step, int length, int64_t size, int* first, int* last) {
  auto inside = [&](int k) {
    // An output is readable when its position is not negative and 16 samples from its floor fit in
    // the buffer. A NaN position fails both tests.
    const double q = start + k * step;
    return q >= 0.0 && std::floor(q) + 16 <= static_cast<double>(size);
  };
  // The first readable output, then the end of the readable run that follows it, one past its last
  // output. With start -7, step 1, size 1000 and length 4097, this gives 7 and 992, since q = 984
  // is the last position that fits.
  int f = 0;
  while (f < length && !inside(f)) ++f;
  int l = f;
  while (l < length && inside(l)) ++l;
  *first = f;
  *last = l;
}

TEST(VQMFastPaths, ReadableRunOfASegmentIsTheOneFoundOutputByOutput) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Starts before, inside and past a buffer of 1000 samples; steps up, down, zero, tiny, huge, odd.
  const double starts[] = {-500.0, -7.0, -0.5, -0.0, 0.0, 3.25, 500.0, 983.9, 984.0, 984.5, 999.0, 2000.0, 1e12, -1e12,
                           inf, -inf, nan};
  const double steps[] = {1.0, -1.0, 0.0, -0.0, 0.25, -0.25, 1.0 / 3.0, -1.0 / 3.0, 4.0, -4.0, 31.7, -31.7, 1e-9, 1e9,
                          -1e9, inf, -inf, nan};
  // Zero and negative lengths must give an empty run at 0.
  const int lengths[] = {0, 1, 2, 7, 4097, -3};
  for (const double start : starts) {
    for (const double step : steps) {
      for (const int length : lengths) {
        // A size of 16 leaves only positions in [0, 1) readable, and a size of 0 leaves none.
        for (const int64_t size : {int64_t{1000}, int64_t{16}, int64_t{0}}) {
          int f = -1, l = -1, rf = -1, rl = -1;
          VQMReadableRange(start, step, length, size, &f, &l);
          ReferenceReadableRange(start, step, length, size, &rf, &rl);
          EXPECT_EQ(f, rf) << start << " " << step << " " << length << " " << size;
          EXPECT_EQ(l, rl) << start << " " << step << " " << length << " " << size;
        }
      }
    }
  }
}

TEST(VQMFastPaths, TurnWrappingGivesFmodsBits) {
  const double turn = 2.0 * 3.14159265358979323846;
  auto reference = [&](double x) {
    x = std::fmod(x, turn);
    // fmod keeps the sign of x, so negative remainders move up by a turn. -0.0 stays -0.0, while
    // -denorm_min rounds up to the turn itself.
    return x < 0.0 ? x + turn : x;
  };
  std::vector<double> xs = {0.0, -0.0, turn, -turn, 2.0 * turn, -2.0 * turn, 3.0 * turn, 1e300, -1e300,
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min()};
  // The floats just below and just above each multiple of the turn, and around 0.
  for (const double edge : {turn, 2.0 * turn, -turn, 0.0}) {
    xs.push_back(std::nextafter(edge, -1e9));
    xs.push_back(std::nextafter(edge, 1e9));
  }
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> wide(-60.0, 60.0);
  for (int i = 0; i < 200000; ++i) xs.push_back(wide(random));
  for (const double x : xs) {
    const double fast = VQMWrapTwoPi(x);
    const double plain = reference(x);
    const bool same = std::bit_cast<uint64_t>(fast) == std::bit_cast<uint64_t>(plain);
    EXPECT_TRUE(same || (std::isnan(fast) && std::isnan(plain))) << x << ": " << fast << " vs " << plain;
  }
}


// Units in the last place between two finite floats of one sign.
int64_t UlpsApart(float a, float b) {
  // For finite floats of one sign, the integer bit patterns follow their magnitudes, so the
  // difference counts representable steps: 1.0f and the next float up are 1 apart.
  return std::llabs(static_cast<int64_t>(std::bit_cast<int32_t>(a)) - static_cast<int64_t>(std::bit_cast<int32_t>(b)));
}

TEST(VQMFastPaths, GainsOfLevelsAreTenToTheLevelOverTwenty) {
  // Against exp of the same single-precision exponent in double, over the range of normal results.
  std::vector<float> db;
  // About 20,900 levels whose exponents, from about -87.3 to 88.65, stay between the logarithms of
  // the smallest normal float and of FLT_MAX.
  for (double level = -758.0; level <= 770.0; level += 0.0731) db.push_back(static_cast<float>(level));
  std::vector<float> gains(db.size());
  GainsOfDb(db.data(), gains.data(), static_cast<int32_t>(db.size()));
  int64_t worst = 0;
  for (size_t i = 0; i < db.size(); ++i) {
    // The exponent is formed in single precision as the gains are, then exp runs in double and is
    // rounded once to float.
    const float exact = static_cast<float>(std::exp(static_cast<double>(db[i] * 0.115129254649702f)));
    worst = std::max(worst, UlpsApart(gains[i], exact));
  }
  EXPECT_LE(worst, 3);
  // Beyond the range, and what is no number.
  const float special[] = {-1e30f, -kInf, -800.0f, 0.0f, -0.0f, 800.0f, kInf, kNaN};
  // Far below the range the gain is 0, and 0 dB of either sign gives 1. 800 dB gives an exponent
  // near 92, past FLT_MAX, so infinity, and NaN stays NaN.
  const float expected[] = {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, kInf, kInf, kNaN};
  float out[std::size(special)];
  GainsOfDb(special, out, static_cast<int32_t>(std::size(special)));
  for (size_t i = 0; i < std::size(special); ++i) EXPECT_TRUE(SameFloat(out[i], expected[i])) << special[i];
  // A level's gain is the same wherever it stands in the array, in place or not, one at a time.
  for (int32_t n = 1; n <= 9; ++n) {
    std::vector<float> part(db.begin() + 100, db.begin() + 100 + n);
    GainsOfDb(part.data(), part.data(), n);
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_TRUE(SameFloat(part[static_cast<size_t>(k)], gains[static_cast<size_t>(100 + k)])) << n << " " << k;
      EXPECT_TRUE(SameFloat(GainOfDb(db[static_cast<size_t>(100 + k)]), gains[static_cast<size_t>(100 + k)]));
    }
  }
}

TEST(VQMFastPaths, ACurveReadInTurnGivesTheCurvesOwnValues) {
  // Curves the reader walks (linear, by steps, two points) and curves it leaves to GetValue (cubic,
  // uniform, min-as-silence), with repeated, equal-position and silent points.
  CEnvelope harmonic;
  std::vector<float> frequencies, levels;
  MakeHarmonicEnvelope(harmonic, frequencies, levels, 180.0f, 22050.0f, 2);
  // Each curve has 21 points at k / 20, with point 7 at the range minimum of -200. Uniform curves
  // are set by index, others by position.
  auto curveOf = [](uint8_t interpolation, int32_t uniform, int32_t silence) {
    auto curve = std::make_unique<CEnvelope>();
    curve->Setup(tkz::kEnvelopePoints, 1, interpolation, -200.0f, 200.0f, 0.0f, uniform != 0 ? 21 : 1, uniform,
                 silence);
    for (int k = 0; k <= 20; ++k) {
      const float value = k == 7 ? -200.0f : static_cast<float>(std::sin(k * 0.7)) * 30.0f - 40.0f;
      if (uniform != 0) {
        curve->SetValueAt(k, value);
      } else {
        curve->SetValue(k / 20.0, value);
      }
    }
    // 0.35 is 7 / 20, so position-based curves get two points at one position.
    if (uniform == 0) curve->SetValue(0.35, 5.0f);  // a second point at the position of point 7
    return curve;
  };
  std::vector<std::unique_ptr<CEnvelope>> curves;
  for (uint8_t interpolation : {tkz::kEnvelopeLinear, tkz::kEnvelopeStep, tkz::kEnvelopeCubic}) {
    curves.push_back(curveOf(interpolation, 0, 0));
    curves.push_back(curveOf(interpolation, 1, 0));
    curves.push_back(curveOf(interpolation, 0, 1));
  }
  auto twoPoints = std::make_unique<CEnvelope>();
  // A two-point curve with a default value of -37, and no values set.
  twoPoints->Setup(tkz::kEnvelopePoints, 1, tkz::kEnvelopeLinear, -200.0f, 200.0f, -37.0f, 2, 0, 0);
  curves.push_back(std::move(twoPoints));
  // Harmonic positions as the morph asks them (each with its neighbours), every bin of a spectrum,
  // then repeats, jumps back, point positions, signed zeros, the ends, beyond them and NaN.
  std::vector<double> positions;
  for (int j = 0; j < 120; ++j) {
    // Each harmonic of 183.7 Hz is followed by its lower and upper neighbours, so the reads step
    // back and forth. The first lower neighbour is position 0.
    const double ft = (j + 1) * 183.7;
    for (const double at : {ft / 22050.0, (ft - 183.7) / 22050.0, (ft + 183.7) / 22050.0}) positions.push_back(at);
  }
  for (int b = 0; b <= 2048; ++b) positions.push_back(b / 2048.0);
  // Repeats, jumps back, signed zeros, the two ends, positions outside 0 to 1, and NaN: each must
  // match GetValue whatever position came before it.
  for (const double at : {0.5, 0.5, 0.1, 0.35, 0.35, 0.5, 0.05, 0.0, -0.0, 0.0, 1.0, 1.5, -2.0, std::nan(""), 0.3}) {
    positions.push_back(at);
  }
  for (const CEnvelope* e : {&harmonic}) {
    VQMCurveReader reader(e);
    for (const double at : positions) EXPECT_TRUE(SameFloat(reader.At(at), e->GetValue(at))) << at;
  }
  for (size_t c = 0; c < curves.size(); ++c) {
    VQMCurveReader reader(curves[c].get());
    for (const double at : positions) EXPECT_TRUE(SameFloat(reader.At(at), curves[c]->GetValue(at))) << c << " " << at;
  }
  // A reader of no curve gives 0.
  VQMCurveReader none(nullptr);
  EXPECT_EQ(none.At(0.5), 0.0f);
}

}  // namespace
}  // namespace TKZ5
