// Configuring a loaded sample for one unit: the level shapes, the time map of each branch, the target
// f0 curve against the caller's target, the pitch-shift ratio, the vibrato re-timing and the exports
// that read the result.

#include "kliv/samples/unit_configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "kliv/kliv_unit_fixture.h"

namespace kliv_test {
namespace {

using tkz::kliv::EvaluateLevelShape;
using tkz::kliv::SnapToHopGrid;

TEST(UnitConfiguration, LevelShapesAndTheHopGrid) {
  const KlivLevelShape linear{0.2f, 0.5f, 0.8f, 0.5f, 0.6f};
  EXPECT_FLOAT_EQ(EvaluateLevelShape(0.1f, linear), 0.3f);   // half way up the rise
  EXPECT_FLOAT_EQ(EvaluateLevelShape(0.5f, linear), 0.6f);   // the plateau
  EXPECT_FLOAT_EQ(EvaluateLevelShape(0.9f, linear), 0.3f);   // half way down the fall
  EXPECT_FLOAT_EQ(EvaluateLevelShape(-3.0f, linear), 0.0f);  // clamped to the start
  EXPECT_FLOAT_EQ(EvaluateLevelShape(7.0f, linear), 0.0f);
  const KlivLevelShape slowStart{0.5f, 0.25f, 1.0f, 0.5f, 1.0f};  // k = 4: power 5
  EXPECT_NEAR(EvaluateLevelShape(0.25f, slowStart), std::pow(0.5f, 5.0f), 1e-6);
  const KlivLevelShape fastStart{0.5f, 0.75f, 1.0f, 0.5f, 1.0f};  // k = -4: power 1/5
  EXPECT_NEAR(EvaluateLevelShape(0.25f, fastStart), std::pow(0.5f, 0.2f), 1e-6);
  const KlivLevelShape flat{0.0f, 0.5f, 1.0f, 0.5f, 0.8f};  // no rise, no fall
  EXPECT_FLOAT_EQ(EvaluateLevelShape(0.0f, flat), 0.8f);
  EXPECT_FLOAT_EQ(EvaluateLevelShape(1.0f, flat), 0.8f);

  EXPECT_NEAR(SnapToHopGrid(0.1049f, 25600.0f, 256), 0.10f, 1e-6);
  EXPECT_NEAR(SnapToHopGrid(0.1051f, 25600.0f, 256), 0.11f, 1e-6);
  EXPECT_NEAR(SnapToHopGrid(1.0f, 44100.0f, 256), 172 * 256 / 44100.0f, 1e-6);
}

TEST(UnitConfiguration, AttackStretchedByItsPostPart) {
  UnitFixture unit;
  ASSERT_EQ(unit.Configure(1.0f), 0);
  const KLIVSampleState& s = *unit.handle->state;
  EXPECT_NEAR(s.renderStart, 0.1f, 1e-6);
  EXPECT_NEAR(s.renderEnd, 1.1f, 1e-6);
  // b -> b, b + 0.1 -> b + 0.1, b + 0.4 -> b + 0.4, the render end -> e: the post part fills the rest.
  EXPECT_NEAR(unit.Map(0.1), 0.1, 1e-5);
  EXPECT_NEAR(unit.Map(0.2), 0.2, 1e-5);
  EXPECT_NEAR(unit.Map(0.5), 0.5, 1e-5);
  EXPECT_NEAR(unit.Map(1.1), 0.6, 1e-5);
  EXPECT_NEAR(unit.Map(0.8), 0.55, 1e-5);
  float out[4] = {9, 9, 9, 9};
  ASSERT_EQ(kvrna_getTimeMap(out, unit.handle), 0);
  EXPECT_NEAR(out[0], 0.0f, 1e-5);
  EXPECT_NEAR(out[1], 0.1f, 1e-5);
  EXPECT_NEAR(out[2], 0.4f, 1e-5);
  EXPECT_NEAR(out[3], 1.0f, 1e-5);
  EXPECT_EQ(unit.handle->targetDuration, 1.0f);
  EXPECT_EQ(unit.handle->shapes[0], &unit.handle->f0Shape);
  EXPECT_EQ(unit.handle->shapes[3], &unit.handle->excShape);
}

TEST(UnitConfiguration, EveryTimeMapBranch) {
  // Segment b 0.1, onset 0.2, sustain 0.5, e 0.6 (u = 0.25, v = 0.8); the track lasts 0.7 s, so the
  // continuation point is (render end + 1.1 -> 1.7) and the closing point (1000 s -> 1).
  struct Case {
    const char* what;
    bool attack;
    bool ignore;
    float speed;
    float duration;
    std::vector<std::pair<double, double>> points;  // output seconds -> sample seconds
  };
  const Case cases[] = {
      {"attack, stretched past both parts, duration ignored", true, true, 0.5f, 0.3f,
       {{0, 0}, {0.1, 0.1}, {0.175, 0.2}, {0.4, 0.5}, {1.5, 1.7}, {1000, 1}}},
      {"attack, both parts longer than the unit", true, false, 1.0f, 0.5f,
       {{0, 0}, {0.1, 0.1}, {0.225, 0.1625}, {0.6, 0.35}, {1.7, 1.7}, {1000, 1}}},
      {"attack, only the whole longer than the unit", true, false, 1.0f, 0.9f,
       {{0, 0}, {0.1, 0.1}, {0.28, 0.19}, {0.82, 0.46}, {1.0, 0.6}, {2.1, 1.7}, {1000, 1}}},
      {"attack, unit longer than the segment", true, false, 0.5f, 1.0f,
       {{0, 0}, {0.1, 0.1}, {0.2, 0.2}, {0.5, 0.5}, {1.1, 0.6}, {2.2, 1.7}, {1000, 1}}},
      {"release, stretched past both parts, duration ignored", false, true, 0.5f, 0.3f,
       {{0, 0}, {0.1, 0.2}, {0.325, 0.5}, {0.4, 0.6}, {1.5, 1.7}, {1000, 1}}},
      {"release, both parts longer than the unit", false, false, 1.0f, 0.5f,
       {{0, 0}, {0.1, 0.35}, {0.475, 0.5375}, {0.6, 0.6}, {1.7, 1.7}, {1000, 1}}},
      {"release, only the whole longer than the unit", false, false, 1.0f, 0.9f,
       {{0, 0}, {0.1, 0.1}, {0.28, 0.24}, {0.82, 0.51}, {1.0, 0.6}, {2.1, 1.7}, {1000, 1}}},
      {"release, unit longer than the segment, duration ignored", false, true, 0.5f, 1.0f,
       {{0, 0}, {0.6, 0.1}, {0.7, 0.2}, {0.975, 0.475}, {1.0, 0.5}, {1.1, 0.6}, {2.2, 1.7}, {1000, 1}}},
  };
  for (const Case& c : cases) {
    UnitFixture unit(c.attack);
    unit.handle->state->ignoreDurationCtrl = c.ignore ? 1 : 0;
    ASSERT_EQ(unit.Configure(c.duration, c.speed), 0) << c.what;
    const NPW::CEnvelope& map = *unit.handle->state->timeMap;
    ASSERT_EQ(map.GetPointCount(), static_cast<int32_t>(c.points.size())) << c.what;
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_NEAR(map.PointAt(static_cast<int32_t>(i)).position * 1000.0, c.points[i].first, 1e-4) << c.what << " " << i;
      EXPECT_NEAR(map.PointAt(static_cast<int32_t>(i)).value, c.points[i].second, 1e-4) << c.what << " " << i;
    }
    // The export reports points K-6 .. K-3 relative to point 1 (0 where there is no such point).
    const int k = static_cast<int>(c.points.size());
    float out[4] = {9, 9, 9, 9};
    ASSERT_EQ(kvrna_getTimeMap(out, unit.handle), 0);
    for (int slot = 0; slot < 4; ++slot) {
      const int point = k - 6 + slot;
      const double expected = point >= 1 ? c.points[point].first - c.points[1].first : 0.0;
      EXPECT_NEAR(out[slot], expected, 1e-4) << c.what << " slot " << slot;
    }
  }
}

TEST(UnitConfiguration, SpeedScalesTheStretchedParts) {
  struct Case {
    float speed;
    double output;  // output time
    double sample;  // the sample time it maps to
  };
  // g = 0.25 at speed 0: the pre part is read four times as fast; g = 2 at speed 1: half as fast.
  const Case cases[] = {{0.0f, 0.2, 0.5}, {0.0f, 0.125, 0.2}, {1.0f, 0.9, 0.5}, {1.0f, 0.3, 0.2}};
  for (const Case& c : cases) {
    UnitFixture unit;
    ASSERT_EQ(unit.Configure(1.0f, c.speed), 0);
    EXPECT_NEAR(unit.Map(c.output), c.sample, 1e-4) << c.speed << " at " << c.output;
  }
}

TEST(UnitConfiguration, ReleaseEndsOnTheSampleEnd) {
  UnitFixture unit(false);
  ASSERT_EQ(unit.Configure(1.0f), 0);
  const KLIVSampleState& s = *unit.handle->state;
  EXPECT_NEAR(s.renderStart, 0.1f, 1e-6);
  EXPECT_NEAR(s.renderEnd, 1.1f, 1e-6);
  EXPECT_NEAR(unit.Map(0.1), 0.1, 1e-5);
  EXPECT_NEAR(unit.Map(0.7), 0.2, 1e-5);
  EXPECT_NEAR(unit.Map(1.0), 0.5, 1e-5);
  EXPECT_NEAR(unit.Map(1.1), 0.6, 1e-5);
}

TEST(UnitConfiguration, IgnoringTheDurationControlShortensTheUnit) {
  UnitFixture unit;
  unit.handle->state->ignoreDurationCtrl = 1;
  unit.handle->state->shrunkF0Correction = 0.7f;
  ASSERT_EQ(unit.Configure(0.3f), 0);
  const KLIVSampleState& s = *unit.handle->state;
  EXPECT_EQ(s.shrunkF0Correction, 0.0f);
  EXPECT_NEAR(s.renderEnd - s.renderStart, 0.3f, 1e-5);
}

TEST(UnitConfiguration, TargetF0FollowsTheCallerScaledByTheF0Level) {
  struct Case {
    float f0Level;
    float expected;  // caller 100 cents, sample 50 cents above its reference 0
  };
  for (const Case& c : {Case{0.0f, 100.0f}, Case{0.5f, 150.0f}, Case{1.0f, 200.0f}}) {
    UnitFixture unit;
    unit.SetPitch([](double) { return 50.0f; });
    ASSERT_EQ(unit.Configure(1.0f, 0.5f, c.f0Level), 0);
    int count = 0;
    float* times = nullptr;
    float* values = nullptr;
    ASSERT_EQ(kvrna_getsynf0(&count, &times, &values, unit.handle), 0);
    ASSERT_EQ(count, unit.request.n);
    for (int j = 0; j < count; ++j) {
      EXPECT_NEAR(values[j], c.expected, 1e-3) << c.f0Level << " at " << j;
      EXPECT_EQ(times[j], unit.times[j]);
    }
    // The ratio the renderer applies takes the sample's 50 cents to the target.
    NPW::CEnvelope& ratio = unit.handle->state->effectParameters->curves[185];
    const float t = unit.Map(0.6);
    EXPECT_NEAR(ratio.GetValue(t / 0.7), std::exp2((c.expected - 50.0f) / 1200.0f), 1e-4);
    EXPECT_NEAR(unit.handle->state->targetF0->GetValue(0.6 / 1000.0), c.expected, 0.5);
  }
}

TEST(UnitConfiguration, ShrunkF0CorrectionMovesTheReferenceTowardTheFarEndOfThePlayedPart) {
  // The sample's pitch rises 40 cents per frame from 0.25 s; its reference f0 is 200 cents. A unit that
  // plays only part of the sample takes as its reference the stated f0 moved toward the mean pitch of
  // the last quarter of the part it plays (pitches within 100 cents of the stated f0 count as that f0),
  // by the correction's share; the target f0 then moves by the opposite amount (a = 1 here).
  const auto pitch = [](double t) { return static_cast<float>(4000.0 * (t - 0.25)); };
  struct Case {
    const char* what;
    bool attack;
    float speed, duration;
  };
  const Case cases[] = {
      {"attack, half the sample played", true, 1.0f, 0.5f},
      {"release, half the sample played", false, 1.0f, 0.5f},
      {"attack, the whole sample played", true, 0.5f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto configure = [&](UnitFixture& unit, float correction) {
      unit.SetPitch(pitch);
      unit.handle->state->f0 = 200.0f;
      unit.handle->state->shrunkF0Correction = correction;
      return unit.Configure(c.duration, c.speed);
    };
    UnitFixture plain(c.attack), corrected(c.attack);
    ASSERT_EQ(configure(plain, 0.0f), 0);
    ASSERT_EQ(configure(corrected, 0.5f), 0);
    const KLIVSampleState& s = *corrected.handle->state;
    const double b = s.btime, e = s.etime, D = e - b;
    // The reference from its definition: the window of sample time, its nearest frames (one every
    // 10 ms), the mean over them up to the second, excluded.
    const double q = c.attack ? (corrected.Map(s.renderEnd) - b) / D : (e - corrected.Map(s.renderStart)) / D;
    double shift = 0.0;
    if (q < 1.0) {
      const double from = c.attack ? b + 0.75 * q * D : e - q * D;
      const double to = c.attack ? b + q * D : e - 0.75 * q * D;
      double sum = 0.0;
      int count = 0;
      for (long i = std::lround(from / 0.01); i < std::lround(to / 0.01); ++i) {
        const double value = pitch(i * 0.01);
        sum += std::fabs(value - 200.0) <= 100.0 ? 200.0 : value;
        ++count;
      }
      ASSERT_GT(count, 3);
      shift = (sum / count - 200.0) * 0.5;
      EXPECT_GT(std::fabs(shift), 20.0);
    }
    EXPECT_EQ(q < 1.0, c.duration < 1.0f);
    int count = 0;
    float* times = nullptr;
    float* values = nullptr;
    ASSERT_EQ(kvrna_getsynf0(&count, &times, &values, plain.handle), 0);
    const std::vector<float> without(values, values + count);
    ASSERT_EQ(kvrna_getsynf0(&count, &times, &values, corrected.handle), 0);
    ASSERT_EQ(count, static_cast<int>(without.size()));
    for (int j = 0; j < count; ++j) EXPECT_NEAR(values[j] - without[static_cast<size_t>(j)], -shift, 1e-2) << j;
  }
}

TEST(UnitConfiguration, OverridesAndUnvoicedPoints) {
  UnitFixture unit;
  unit.SetPitch([](double t) { return t > 0.35 && t < 0.45 ? -FLT_MAX : 0.0f; });
  unit.Configure(1.0f);  // sizes the request arrays
  unit.overrides[3] = 321.0f;
  unit.targets[5] = -FLT_MAX;
  ASSERT_EQ(tkz::kliv::ConfigureUnit(*unit.handle, unit.request, unit.frames), 0);
  const float* values = unit.handle->state->f0Values;
  EXPECT_EQ(values[3], 321.0f);
  EXPECT_EQ(values[5], -FLT_MAX);  // the caller's target is unvoiced there
  EXPECT_EQ(values[30], -FLT_MAX);  // output 0.3 s reads sample 0.4 s, unvoiced
  EXPECT_NEAR(values[10], 100.0f, 1e-3);
}

TEST(UnitConfiguration, RefusedRequestsChangeNothing) {
  UnitFixture unit;
  ASSERT_EQ(unit.Configure(1.0f), 0);
  const int before = unit.handle->state->f0Count;
  tkz::kliv::UnitRequest bad = unit.request;
  bad.duration = 0.0f;
  EXPECT_EQ(tkz::kliv::ConfigureUnit(*unit.handle, bad, unit.frames), 1);
  bad = unit.request;
  bad.n = 0;
  EXPECT_EQ(tkz::kliv::ConfigureUnit(*unit.handle, bad, unit.frames), 1);
  for (const float** field : {&bad.times, &bad.targetF0, &bad.overrides}) {
    bad = unit.request;
    *field = nullptr;
    EXPECT_EQ(tkz::kliv::ConfigureUnit(*unit.handle, bad, unit.frames), 1);
  }
  for (float* field : {&bad.speed, &bad.f0Level, &bad.timbreLevel, &bad.regLevel, &bad.excLevel}) {
    for (float value : {NAN, INFINITY}) {
      bad = unit.request;
      *field = value;
      EXPECT_EQ(tkz::kliv::ConfigureUnit(*unit.handle, bad, unit.frames), 1);
    }
  }
  EXPECT_EQ(unit.handle->state->f0Count, before);
  EXPECT_EQ(unit.handle->targetDuration, 1.0f);
  EXPECT_EQ(unit.handle->speed, 0.5f);
}

TEST(UnitConfiguration, VibratoKeepsItsRateWhenStretched) {
  // A 5.5 Hz vibrato of 50 cents around a flat baseline; the unit is three times the segment.
  UnitFixture unit;
  unit.SetPitch([](double t) { return 50.0f * static_cast<float>(std::sin(2.0 * M_PI * 5.5 * t)); });
  KLIVSampleState& s = *unit.handle->state;
  s.baseline = new NPW::CEnvelope;
  s.baseline->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, 0.0f, 2, 0, 1);
  s.btime = 0.0f;
  s.onset = 0.4f;
  s.sustain = 0.5f;
  s.etime = 0.6f;
  s.ignoreDurationCtrl = 1;
  ASSERT_EQ(unit.Configure(0.5f, 0.5f, 0.5f, 0.0f), 0);
  // Stretch the time map by hand so the sample is read at a third of its speed after the start.
  NPW::CEnvelope& map = *s.timeMap;
  map.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 2, 0, 0);
  map.SetValue(0.0, 0.0f);
  map.SetValue(1.5 / 1000.0, 0.5f);
  map.SetValue(1.0, 0.5f);
  const int n = 151;
  std::vector<float> times(n), out(n);
  for (int j = 0; j < n; ++j) times[j] = j * 0.01f;
  NPW::CEnvelope f0;
  tkz::kliv::BuildSampleF0Curve(unit.frames, f0, -10000.0f, 10000.0f, true);
  tkz::kliv::ApplyConfigCurves(n, out.data(), 0.0f, times.data(), s, *unit.handle, f0, nullptr, nullptr);
  // Read naturally the vibrato would slow to 1.8 Hz: 2.7 zero crossings in 1.5 s. Re-timed it keeps
  // about its own rate (about 16 crossings).
  int crossings = 0;
  for (int j = 20; j + 1 < n - 20; ++j) crossings += (out[j] < 0.0f) != (out[j + 1] < 0.0f) ? 1 : 0;
  EXPECT_GE(crossings, 10);
  const float peak = *std::max_element(out.begin(), out.end());
  EXPECT_GT(peak, 20.0f);
  EXPECT_LT(peak, 60.0f);

  // With depth values the baseline alone holds until the first point of positive depth; from there the
  // modulation is scaled by depth x shape / f0 level (1 x 1 / 0.5 here: twice the depth-free value).
  std::vector<float> depth(n, 0.0f), scaled(n);
  for (int j = 30; j < n; ++j) depth[j] = 1.0f;
  unit.handle->f0Level = 0.5f;
  unit.handle->f0Shape = KlivLevelShape{0.0f, 0.5f, 1.0f, 0.5f, 1.0f};
  tkz::kliv::ApplyConfigCurves(n, scaled.data(), 0.0f, times.data(), s, *unit.handle, f0, depth.data(), nullptr);
  for (int j = 0; j < 30; ++j) EXPECT_EQ(scaled[j], 0.0f) << j;
  for (int j = 30; j < n; ++j) EXPECT_NEAR(scaled[j], 2.0f * out[j], 1e-3f) << j;
  // At f0 level 0 the modulation goes: the baseline alone.
  unit.handle->f0Level = 0.0f;
  tkz::kliv::ApplyConfigCurves(n, scaled.data(), 0.0f, times.data(), s, *unit.handle, f0, depth.data(), nullptr);
  for (int j = 0; j < n; ++j) EXPECT_EQ(scaled[j], 0.0f) << j;
}

TEST(UnitConfiguration, VibratoWithoutAPeriodStaysOnTheBaseline) {
  // No modulation at all (lag 0 of the autocorrelation is 0), a stretch of one point, a single frame.
  struct Case {
    const char* what;
    double end;  // last frame time
    float onset;
  };
  for (const Case& c : {Case{"flat", 0.7, 0.4f}, Case{"one point in the stretch", 0.7, 0.0f}, Case{"one frame", 0.0, 0.4f}}) {
    UnitFixture unit;
    unit.SetPitch([](double) { return -1200.0f; }, c.end);
    KLIVSampleState& s = *unit.handle->state;
    s.baseline = new NPW::CEnvelope;
    s.baseline->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeCubic, -20000.0f, 20000.0f, -1200.0f, 2,
                      0, 1);
    s.f0 = -1200.0f;
    s.btime = 0.0f;
    s.onset = c.onset;
    s.sustain = 0.5f;
    s.etime = 0.6f;
    unit.frames.duration = 0.7;
    ASSERT_EQ(unit.Configure(0.5f, 0.5f, 0.5f, -1200.0f), 0) << c.what;
    for (int j = 0; j < unit.request.n; ++j) {
      ASSERT_TRUE(std::isfinite(unit.handle->state->f0Values[j])) << c.what << " " << j;
      EXPECT_NEAR(unit.handle->state->f0Values[j], -1200.0f, 1e-2) << c.what << " " << j;
    }
  }
}

TEST(UnitConfiguration, TimbreRegressionTowardTheBoundaryEnvelope) {
  UnitFixture unit;
  std::vector<float> magnitudes(41);
  for (int k = 0; k <= 40; ++k) magnitudes[k] = -10.0f - 0.5f * k;
  unit.frames.boundary = {magnitudes, 200.0f};
  ASSERT_EQ(unit.Configure(1.0f), 0);
  std::vector<float> host(magnitudes.begin() + 1, magnitudes.end());
  std::vector<float> values = host;
  // Pulled toward its own envelope a spectrum hardly moves.
  ASSERT_EQ(kvrna_applyTimbreRegression(40, 200.0f, values.data(), 1.0f, 0, unit.handle), 0);
  for (int i = 0; i < 40; ++i) EXPECT_NEAR(values[i], host[i], 0.5f) << i;
  // A spectrum 12 dB lower is lifted by about that much at amount 1, by half of it at 0.5.
  for (float amount : {1.0f, 0.5f}) {
    values = host;
    for (float& v : values) v -= 12.0f;
    ASSERT_EQ(kvrna_applyTimbreRegression(40, 200.0f, values.data(), amount, 0, unit.handle), 0);
    for (int i = 5; i < 35; ++i) EXPECT_NEAR(values[i] - (host[i] - 12.0f), 12.0f * amount, 1.0f) << i;
  }
  values = host;
  EXPECT_EQ(kvrna_applyTimbreRegression(40, 200.0f, values.data(), 0.0f, 0, unit.handle), 0);
  EXPECT_EQ(values, host);
  EXPECT_EQ(kvrna_applyTimbreRegression(40, 200.0f, values.data(), 1.0f, 1, unit.handle), 1);  // no release curve
  EXPECT_EQ(kvrna_applyTimbreRegression(40, 200.0f, values.data(), 1.0f, 2, unit.handle), 1);
  unit.handle->hop = 32;
  EXPECT_EQ(kvrna_applyTimbreRegression(40, 200.0f, values.data(), 1.0f, 0, unit.handle), 1);
}

TEST(UnitConfiguration, TimbreRegressionLiftsTheLowPartialsByTheFirstPartialsOffsetFadingBy500Hz) {
  // The boundary frame's first partial stands 8 dB above its neighbours' slope: its offset from its own
  // envelope is the curve's start value. A flat host spectrum is its own envelope, so every partial
  // moves by amount x (reference - host level), and the partials below 500 Hz also take amount x that
  // start value, in full at the first partial and falling linearly to nothing at 500 Hz.
  UnitFixture unit;
  std::vector<float> magnitudes(41);
  for (int k = 0; k <= 40; ++k) magnitudes[k] = -10.0f - 0.5f * k;
  magnitudes[1] += 8.0f;
  unit.frames.boundary = {magnitudes, 100.0f};
  ASSERT_EQ(unit.Configure(1.0f), 0);
  const KlivTimbreCurve& reference = unit.handle->state->attackTimbre;
  ASSERT_EQ(reference.step, 100.0f);
  ASSERT_GE(reference.count, 40);
  const float start = reference.startValue;
  ASSERT_GT(start, 2.0f);
  struct Case {
    float step, amount;
  };
  for (const Case c : {Case{100.0f, 1.0f}, Case{100.0f, 0.5f}, Case{200.0f, 0.75f}}) {
    SCOPED_TRACE(testing::Message() << c.step << " Hz, amount " << c.amount);
    const int n = 16;
    std::vector<float> values(n, -40.0f);
    ASSERT_EQ(kvrna_applyTimbreRegression(n, c.step, values.data(), c.amount, 0, unit.handle), 0);
    const int stride = static_cast<int>(c.step / reference.step);  // partial i sits on reference entry i x stride
    for (int i = 0; i < n; ++i) {
      const double frequency = (i + 1) * c.step;
      const double fade = i == 0 ? 1.0 : (frequency < 500.0 ? 1.0 - frequency / 500.0 : 0.0);
      const double expected = -40.0 + (reference.values[i * stride] + 40.0) * c.amount + start * c.amount * fade;
      EXPECT_NEAR(values[static_cast<size_t>(i)], expected, 2e-3) << i;
    }
  }
}

TEST(UnitConfiguration, ExportsOnAFreshHandle) {
  kvrnaHandle* handle = kvrna_Create();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->hop, 256);
  EXPECT_EQ(handle->sampleRate, 44100.0f);
  KlivSampleInfo info;
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(kvrna_getSampleInf(&info, handle), 1);
  EXPECT_EQ(info.attack, 0x5A);
  int count = 0;
  float* times = nullptr;
  float* values = nullptr;
  EXPECT_EQ(kvrna_getsynf0(&count, &times, &values, handle), 1);
  float out[4];
  EXPECT_EQ(kvrna_getTimeMap(out, handle), 1);
  EXPECT_EQ(kvrna_applyTimbreRegression(1, 100.0f, out, 1.0f, 0, handle), 1);
  kvrna_Destroy(handle);
  kvrna_Destroy(nullptr);
}

TEST(UnitConfiguration, SampleInformationKeepsThePaddingBytes) {
  UnitFixture unit;
  KLIVSampleState& s = *unit.handle->state;
  s.vibrato = 1;
  s.advanceFadeIn = 30;
  s.fadeReg = 0.25f;
  unit.handle->regLevel = 0.75f;
  KlivSampleInfo info;
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(kvrna_getSampleInf(&info, unit.handle), 0);
  EXPECT_EQ(info.attack, 1);
  EXPECT_EQ(info.vibrato, 1);
  EXPECT_NEAR(info.segmentLength, 0.5f, 1e-6);
  EXPECT_EQ(info.advanceFadeIn, 30);
  EXPECT_EQ(info.fadeReg, 0.25f);
  EXPECT_EQ(info.regLevel, 0.75f);
  for (uint8_t b : info.reserved0) EXPECT_EQ(b, 0x5A);
  for (uint8_t b : info.reserved1) EXPECT_EQ(b, 0x5A);
  for (uint8_t b : info.reserved2) EXPECT_EQ(b, 0x5A);
}

TEST(UnitConfiguration, TimeMapOfFewPointsFillsOnlyWhatItHas) {
  UnitFixture unit;
  KLIVSampleState& s = *unit.handle->state;
  s.timeMap = new NPW::CEnvelope;
  s.timeMap->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 100.0f, 0.0f, 2, 0, 0);
  for (double x : {0.1, 0.2, 0.3}) s.timeMap->SetValue(x / 1000.0, 0.0f);  // five points
  float out[4] = {9, 9, 9, 9};
  ASSERT_EQ(kvrna_getTimeMap(out, unit.handle), 0);
  // Points 1 and 2 (0.1 and 0.2 s) fill out[2] and out[3]; the other slots get 0.
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_NEAR(out[2], 0.0f, 1e-6);
  EXPECT_NEAR(out[3], 0.1f, 1e-6);
}

}  // namespace
}  // namespace kliv_test
