// Replacing a configured unit's f0 curve and measuring its level and pitch against the host's partials.

#include "kliv/samples/unit_f0_edits.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "kliv/kliv_unit_fixture.h"

namespace kliv_test {
namespace {

using tkz::kliv::GainFrame;
using tkz::kliv::PartialList;
using tkz::kliv::SumPartialPower;

PartialList Partials(const std::vector<float>& f, const std::vector<float>& db) {
  return PartialList{static_cast<int>(f.size()), f.data(), db.data()};
}

TEST(UnitF0Edits, PartialPowerTapersBelowTheLimit) {
  const std::vector<float> db = {0.0f};
  EXPECT_FLOAT_EQ(SumPartialPower(Partials({5000.0f}, db), 5000.0f), 0.0f);
  EXPECT_FLOAT_EQ(SumPartialPower(Partials({4750.0f}, db), 5000.0f), 1.0f);
  EXPECT_FLOAT_EQ(SumPartialPower(Partials({4875.0f}, db), 5000.0f), 0.5f);
  // Stops at the first partial above the limit; zero frequencies add nothing; `from` skips.
  const std::vector<float> f = {0.0f, 100.0f, 6000.0f, 200.0f};
  const std::vector<float> levels = {10.0f, 10.0f, 10.0f, 10.0f};
  EXPECT_FLOAT_EQ(SumPartialPower(Partials(f, levels), 5000.0f), 10.0f);
  EXPECT_FLOAT_EQ(SumPartialPower(Partials(f, levels), 5000.0f, 2), 0.0f);
}

TEST(UnitF0Edits, ReplacingWithTheSameValuesRebuildsTheSameRatio) {
  UnitFixture unit;
  unit.SetPitch([](double t) { return static_cast<float>(30.0 * t); });
  ASSERT_EQ(unit.Configure(1.0f), 0);
  int count = 0;
  float* times = nullptr;
  float* values = nullptr;
  ASSERT_EQ(kvrna_getsynf0(&count, &times, &values, unit.handle), 0);
  const std::vector<float> same(values, values + count);
  const std::vector<float> copyOfTimes(times, times + count);
  ASSERT_EQ(tkz::kliv::ReplaceF0(*unit.handle, count, copyOfTimes.data(), same.data(), unit.frames), 0);
  NPW::CEnvelope own;
  tkz::kliv::BuildSampleF0Curve(unit.frames, own, -20000.0f, 20000.0f, false);
  NPW::CEnvelope& ratio = unit.handle->state->effectParameters->curves[185];
  for (int j = 1; j + 1 < count; j += 7) {
    const float t = unit.Map(0.1 + times[j]);
    const float expected = std::exp2((same[j] - own.GetValue(t / 1000.0)) / 1200.0f);
    EXPECT_NEAR(ratio.GetValue(t / unit.frames.duration), expected, 1e-4) << j;
  }
  // One time moved by one unit in the last place: refused, nothing written.
  std::vector<float> moved = copyOfTimes;
  moved[4] = std::nextafter(moved[4], 1.0f);
  std::vector<float> other(count, 999.0f);
  EXPECT_EQ(tkz::kliv::ReplaceF0(*unit.handle, count, moved.data(), other.data(), unit.frames), 1);
  EXPECT_EQ(unit.handle->state->f0Values[4], same[4]);
  EXPECT_EQ(tkz::kliv::ReplaceF0(*unit.handle, count - 1, copyOfTimes.data(), other.data(), unit.frames), 1);
  EXPECT_EQ(tkz::kliv::ReplaceF0(*unit.handle, count, copyOfTimes.data(), nullptr, unit.frames), 1);
  ASSERT_EQ(tkz::kliv::ReplaceF0(*unit.handle, count, copyOfTimes.data(), other.data(), unit.frames), 0);
  EXPECT_EQ(unit.handle->state->f0Values[4], 999.0f);
}

// Frames of a 220 Hz tone whose partials all lie at `level` dB.
GainFrame Tone(float level, int partials = 10) {
  GainFrame frame;
  frame.pitchHz = 220.0f;
  for (int k = 0; k <= partials; ++k) {
    frame.frequencies.push_back(220.0f * k);
    frame.magnitudes.push_back(level);
  }
  return frame;
}

TEST(UnitF0Edits, GainMatchesTheHostLevel) {
  UnitFixture unit;
  ASSERT_EQ(unit.Configure(1.0f), 0);
  unit.handle->regShape.lh = 0.0f;
  // The host: the same tone 6 dB louder, one octave up for the second spectrum.
  const GainFrame host = Tone(-14.0f);
  std::vector<float> f1(host.frequencies.begin() + 1, host.frequencies.end());
  std::vector<float> m1(host.magnitudes.begin() + 1, host.magnitudes.end());
  const std::vector<GainFrame> span(5, Tone(-20.0f));
  const GainFrame edge = Tone(-20.0f);
  float gain = 0.0f, cents = 0.0f;
  ASSERT_EQ(tkz::kliv::ComputeGainAndF0(*unit.handle, Partials(f1, m1), Partials(f1, m1), span, &edge, &gain, &cents), 0);
  EXPECT_NEAR(unit.handle->state->gain, 6.0f, 0.01f);
  // The second spectrum matches the edge frame's level: the secondary gain undoes the first.
  EXPECT_NEAR(gain, (6.0f - 6.0f) * 0.5f, 0.01f);
  // The unit's edge f0 (100 cents) against the host's 220 Hz, scaled by min(1, 2 x 0.5).
  EXPECT_NEAR(cents, 1200.0f * std::log2(440.0f * std::exp2(100.0f / 1200.0f) / 220.0f), 0.01f);

  unit.handle->state->configGain = 2.0f;
  ASSERT_EQ(tkz::kliv::ComputeGainAndF0(*unit.handle, Partials(f1, m1), PartialList{}, span, nullptr, &gain, &cents), 0);
  EXPECT_NEAR(unit.handle->state->gain, 8.0f, 0.01f);
  EXPECT_EQ(unit.handle->state->secondaryGain, 0.0f);

  // A join frame with fewer than two partials fails and leaves the gain of the last measurement.
  const GainFrame thin = Tone(-20.0f, 0);
  const std::vector<GainFrame> quieter(5, Tone(-30.0f));
  EXPECT_EQ(tkz::kliv::ComputeGainAndF0(*unit.handle, Partials(f1, m1), Partials(f1, m1), quieter, &thin, &gain, &cents), 1);
  EXPECT_NEAR(unit.handle->state->gain, 8.0f, 0.01f);
  unit.handle->state->preserveTKZEnergy = 0;
  EXPECT_EQ(tkz::kliv::ComputeGainAndF0(*unit.handle, Partials(f1, m1), PartialList{}, span, nullptr, &gain, &cents), 1);
}

}  // namespace
}  // namespace kliv_test
