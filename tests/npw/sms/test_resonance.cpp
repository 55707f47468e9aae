/*
 * Tests CResonance: its defaults, bandwidth clamping with the filter coefficients derived from the
 * clamped value, the peak response at the centre, silence at -FLT_MAX, interpolation on the cents
 * scale, the phase term below the centre, and a chunk that round-trips no values.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "npw/sms/resonance.h"
#include "frame_test_support.h"

namespace NPW {
namespace {

TEST(NpwResonance, NewResonanceAndBandwidthLimits) {
  CResonance r;
  EXPECT_EQ(r.centre, 1000.0);
  EXPECT_EQ(r.amplitude, -20.0);
  EXPECT_EQ(r.bandwidth, 200.0);
  EXPECT_EQ(r.rate, 22050.0);
  EXPECT_EQ(r.tag, MakeTag("RESO"));
  // A bandwidth of 5 is raised to 20, and 4000 below is lowered to 1500.
  r.Set(1000, -20, 5);
  EXPECT_EQ(r.bandwidth, 20.0);
  r.Set(1000, -20, 4000);
  EXPECT_EQ(r.bandwidth, 1500.0);
  // The expected coefficients are recomputed from the clamped 1500 Hz at the default rate of
  // 22050.
  const double rr = std::exp(-M_PI * 1500.0 / 22050.0);
  EXPECT_NEAR(r.b1, -2.0 * rr, 1e-12);
  EXPECT_NEAR(r.b2, -rr * rr, 1e-12);
  EXPECT_NEAR(r.normaliser, (1 + rr) * (1 + rr) / ((1 - rr) * (1 - rr)), 1e-9);
}

TEST(NpwResonance, ResponsePeaksAtTheCentreWithTheAmplitude) {
  CResonance r;
  // -20 dB of 32768 is 32768 × 0.1 = 3276.8.
  EXPECT_NEAR(r.GetResponse(1000.0), 3276.8, 0.01);
  EXPECT_NEAR(r.GetResponseDB(1000.0), -20.0, 1e-4);
  // The prototype falls off on both sides, and the Gaussian taper takes a further exp(-1) at 2000 Hz.
  EXPECT_LT(r.GetResponse(900.0), r.GetResponse(1000.0));
  EXPECT_LT(r.GetResponse(1100.0), r.GetResponse(1000.0));
  CResonance wide;
  wide.Set(5000.0, 0.0, 1500.0);
  double re = 0.0;
  double im = 0.0;
  // This is the untapered response traced by hand at 11025 + 5000 − 7000 = 9025 Hz in radians;
  // 7000 lies 2000 Hz from the centre, where the taper is exp(-1).
  const double w = (11025.0 + 5000.0 - 7000.0) * 2.0 * M_PI / 22050.0;
  re = 1.0 - wide.b1 * std::cos(w) - wide.b2 * std::cos(2 * w);
  im = wide.b2 * std::sin(2 * w) + wide.b1 * std::sin(w);
  const double untapered = wide.a0 / std::sqrt(re * re + im * im) * wide.gain / wide.normaliser;
  EXPECT_NEAR(wide.GetResponse(7000.0) / untapered, std::exp(-1.0), 1e-9);
}

TEST(NpwResonance, SilentAmplitudeGivesNoResponse) {
  CResonance r;
  r.Set(800.0, -FLT_MAX, 100.0);
  EXPECT_EQ(r.gain, 0.0);
  for (double f : {0.0, 800.0, 3000.0}) {
    EXPECT_EQ(r.GetResponse(f), 0.0);
    EXPECT_EQ(r.GetResponseDB(f), -FLT_MAX);
  }
}

TEST(NpwResonance, InterpolationTakesCentresOnTheCentsScale) {
  CResonance a;
  CResonance b;
  CResonance out;
  a.Set(500.0, -10.0, 100.0);
  b.Set(2000.0, -30.0, 300.0);
  // Halfway on the cents scale is the geometric mean, sqrt(500 × 2000) = 1000; amplitude and
  // bandwidth go linearly.
  a.Interpolate(&b, &out, 0.5f);
  EXPECT_NEAR(out.centre, 1000.0, 1e-3);
  EXPECT_NEAR(out.amplitude, -20.0, 1e-6);
  EXPECT_NEAR(out.bandwidth, 200.0, 1e-6);
  a.Interpolate(&b, &out, 0.0f);
  EXPECT_NEAR(out.centre, 500.0, 1e-3);
  a.Interpolate(&b, &out, 1.0f);
  EXPECT_NEAR(out.centre, 2000.0, 1e-2);
  EXPECT_EQ(a.Interpolate(nullptr, &out, 0.5f), 0);
  EXPECT_EQ(a.CopyTo(nullptr), 0);
}

TEST(NpwResonance, PhaseTermRampsInBelowTheCentre) {
  CResonance r;
  r.Set(2000.0, -6.0, 100.0);
  double linear = 0.0;
  double phase = 1.0;
  // 1700 is below 2000 − 2 × 100 = 1800, so both the term and the phase are zero.
  EXPECT_EQ(r.GetResponseAndPhase(1700.0, &linear, &phase), 0.0);  // below fc - 2 bw
  EXPECT_EQ(phase, 0.0);
  const double t = r.GetResponseAndPhase(1990.0, &linear, &phase);
  EXPECT_LE(t, 0.0);
  EXPECT_NEAR(phase, t * (2000.0 - 1000.0) / 1200.0, 1e-12);
  EXPECT_NEAR(linear, r.GetResponse(1990.0), 1e-9);
}

TEST(NpwResonance, LoneChunkStoresNoValues) {
  CResonance r;
  r.Set(1234.0, -3.0, 77.0);
  const auto bytes = test::WrittenChunk(r);
  // Eight bytes carry no values, so the read-back keeps the default centre of 1000.
  ASSERT_EQ(bytes.size(), 8u);
  CResonance back;
  EXPECT_EQ(test::ReadChunk(back, bytes), 0);
  EXPECT_EQ(back.centre, 1000.0);
  CChunk* made = CreateChunkByTag(MakeTag("RESO"));
  ASSERT_NE(made, nullptr);
  EXPECT_NE(dynamic_cast<CResonance*>(made), nullptr);
  delete made;
}

}  // namespace
}  // namespace NPW
