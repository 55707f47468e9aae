/*
 * Tests for FrameTransformer, which edits one spectral-model frame in place from a
 * VoiceEffectParameters set. ApplyOverrides changes the pitch and the two level offsets, and Apply
 * runs the whole chain, optionally against a second frame to hybridize with. Each test writes
 * curve values with SetWhole, builds a CSMSFrame whose mask bits say which fields hold data, and
 * then checks the frame or the transformer's state. The fixture's transformer holds a pointer to
 * the fixture's params, so values written after construction still reach each Apply call.
 */
#include "effects/frame_transformer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"
#include "npw/sms/frame.h"

namespace {

using NPW::CEnvelope;
using NPW::CSMSFrame;
namespace Bits = NPW::FrameBits;

constexpr double kWhole = VoiceEffectParameters::kWholeCurvePosition;
constexpr double kTwoPi = 6.283185307179586;

// Writes a value over the whole curve of a parameter, so the value holds at every curve position.
void SetWhole(VoiceEffectParameters& p, uint32_t id, float value) { p.SetValue(id, value, kWhole); }

// Sets the pitch in Hz; the PitchInCents bit is left as it was.
void SetPitchHz(CSMSFrame& f, float hz) {
  f.mask |= Bits::Pitch;
  f.pitch = hz;
}

// Both vectors are indexed by hz.size(), so dB must be at least as long as hz.
void SetPeaks(CSMSFrame& f, const std::vector<float>& hz, const std::vector<float>& dB) {
  f.AllocatePeaks(static_cast<int32_t>(hz.size()), Bits::PeakFrequencies | Bits::PeakMagnitudes);
  for (size_t i = 0; i < hz.size(); ++i) {
    f.peakFrequencies[i] = hz[i];
    f.peakMagnitudes[i] = dB[i];
  }
}

// A sampled curve of the given samples in the frame's residual envelope slot.
void SetResidualSamples(CSMSFrame& f, const std::vector<float>& samples) {
  f.envelopeCurve = new CEnvelope();
  // Uses a sampled, linear curve with one sample per entry and a range of ±10000, wide enough for
  // the ramp values used below.
  f.envelopeCurve->Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -10000.0f, 10000.0f, 0.0f,
                         static_cast<int32_t>(samples.size()), 0, 0);
  for (size_t i = 0; i < samples.size(); ++i) f.envelopeCurve->Samples()[i] = samples[i];
  f.mask |= Bits::EnvelopeCurve;
}

class FrameTransformerTest : public ::testing::Test {
 protected:
  // params is declared before transformer, so it is constructed first and the address passed here
  // points to a built object.
  FrameTransformerTest() : transformer(&params, 256) {}
  VoiceEffectParameters params;
  FrameTransformer transformer;
};

TEST_F(FrameTransformerTest, ConstructionStoresHopAndNyquist) {
  EXPECT_EQ(transformer.params, &params);
  EXPECT_EQ(transformer.hopSize, 256);
  // With the default sampling rate the Nyquist frequency is 22050 Hz, and the morph record's point
  // count follows the hop size of 256.
  EXPECT_FLOAT_EQ(transformer.nyquist, 22050.0f);
  EXPECT_EQ(transformer.morph.envelopePointCount, 256);
  EXPECT_FLOAT_EQ(transformer.morph.maxSineFrequency, 22050.0f);
  EXPECT_EQ(transformer.currentFrame, nullptr);
  EXPECT_EQ(transformer.hybridFrame, nullptr);
  EXPECT_EQ(transformer.sineAmplitudePhase, 0.0f);
}

TEST_F(FrameTransformerTest, OverridesOfPitchAndLevels) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, float>> writes;
    float pitch, sineLevel, specLevel;
  };
  // Worked values from a 200 Hz pitch: 200 × 1.5 + 10 = 310; a set pitch of 150 wins over the
  // factor of 2; level changes add, so -20 + 6 = -14 and -40 - 3 = -43; set levels of -10 and -12
  // replace the offsets even after a change is also given.
  const std::vector<Case> cases = {
      {"nothing changed", {}, 200.0f, -20.0f, -40.0f},
      {"transposition and shift", {{47, 1.5f}, {46, 10.0f}}, 310.0f, -20.0f, -40.0f},
      {"pitch set", {{44, 1.0f}, {45, 150.0f}, {47, 2.0f}}, 150.0f, -20.0f, -40.0f},
      {"level changes", {{51, 6.0f}, {54, -3.0f}}, 200.0f, -14.0f, -43.0f},
      {"levels replaced after the change", {{51, 6.0f}, {49, 1.0f}, {50, -10.0f}, {52, 1.0f}, {53, -12.0f}},
       200.0f, -10.0f, -12.0f},
  };
  for (const Case& c : cases) {
    VoiceEffectParameters p;
    for (auto [id, v] : c.writes) SetWhole(p, id, v);
    // A fresh parameter set and transformer for each case, so writes from one case never leak into
    // the next.
    FrameTransformer t(&p, 256);
    CSMSFrame f;
    SetPitchHz(f, 200.0f);
    f.mask |= Bits::PeakMagnitudeOffset | Bits::EnvelopeMagnitudeOffset;
    f.peakMagnitudeOffset = -20.0f;
    f.envelopeMagnitudeOffset = -40.0f;
    t.ApplyOverrides(&f);
    EXPECT_NEAR(f.GetPitchHz(), c.pitch, 1e-3) << c.what;
    EXPECT_FLOAT_EQ(f.peakMagnitudeOffset, c.sineLevel) << c.what;
    EXPECT_FLOAT_EQ(f.envelopeMagnitudeOffset, c.specLevel) << c.what;
  }
}

TEST_F(FrameTransformerTest, PitchOverrideKeepsAPitchInCents) {
  SetWhole(params, 47, 2.0f);
  CSMSFrame f;
  f.mask |= Bits::Pitch | Bits::PitchInCents;
  f.pitch = 0.0f;  // 440 Hz
  transformer.ApplyOverrides(&f);
  // A factor of 2 on a pitch kept in cents adds an octave: 0 + 1200 cents, with the PitchInCents
  // bit still in place.
  EXPECT_NEAR(f.pitch, 1200.0f, 1e-3);
}

TEST_F(FrameTransformerTest, ParameterSetArgumentServesOneCall) {
  SetWhole(params, 0, 0.0f);
  VoiceEffectParameters other;
  SetWhole(other, 0, 0.0f);
  SetWhole(other, 47, 2.0f);
  CSMSFrame f;
  SetPitchHz(f, 100.0f);
  // The set passed as an argument doubles 100 Hz to 200 Hz for this call only; the stored pointer
  // is not replaced.
  EXPECT_EQ(transformer.Apply(&f, 22050.0f, nullptr, &other), 0);
  EXPECT_NEAR(f.GetPitchHz(), 200.0f, 1e-3);
  EXPECT_EQ(transformer.params, &params);
  // The stored set has no transposition written, so this second call leaves the 200 Hz pitch as it
  // is.
  transformer.Apply(&f, 22050.0f, nullptr, nullptr);
  EXPECT_NEAR(f.GetPitchHz(), 200.0f, 1e-3);  // the stored set changes nothing
}

TEST_F(FrameTransformerTest, HybridizeWithoutHybridFrameTakesTheSingleFramePath) {
  SetWhole(params, 0, 0.0f);
  params.SetValue(VoiceEffectParameters::kHybridize, 1.0f, 0.0);
  SetWhole(params, 74, -6.0f);  // hoarseness: only the single-frame path sets the envelope level
  CSMSFrame f;
  SetPeaks(f, {100.0f, 200.0f}, {-10.0f, -20.0f});
  f.mask |= Bits::PeakMagnitudeOffset | Bits::EnvelopeMagnitudeOffset;
  f.peakMagnitudeOffset = -20.0f;
  f.envelopeMagnitudeOffset = -50.0f;
  // A null hybrid frame falls back to the single-frame path even with hybridize on, so the
  // envelope offset becomes the sine level plus the hoarseness: -20 - 6 = -26.
  transformer.Apply(&f, 22050.0f, nullptr, nullptr);
  EXPECT_FLOAT_EQ(f.envelopeMagnitudeOffset, -26.0f);
}

TEST_F(FrameTransformerTest, MorphRecordFilledByMeaning) {
  SetWhole(params, 0, 0.0f);
  params.SetValue(VoiceEffectParameters::kHybridize, 1.0f, 0.0);
  SetWhole(params, 35, 0.5f);  // HybSinePitch
  SetWhole(params, 73, 2.0f);  // HybOctaveCorrection
  SetWhole(params, 74, -7.0f);  // Hoarseness
  SetWhole(params, 65, 1.0f);
  SetWhole(params, 34, 0.25f);  // one sine weight curve changed: both are passed
  CSMSFrame a;
  CSMSFrame b;
  SetPitchHz(a, 200.0f);
  SetPitchHz(b, 300.0f);
  // The Nyquist argument of 11025 ends up in frequencyScale, while maxSineFrequency keeps the
  // 22050 set at construction.
  transformer.Apply(&a, 11025.0f, &b, nullptr);
  const NPW::MorphParameters& m = transformer.morph;
  EXPECT_FLOAT_EQ(m.HybSinePitch, 0.5f);
  EXPECT_EQ(m.HybOctaveCorrection, 2);
  EXPECT_FLOAT_EQ(m.levelOffset, -7.0f);
  EXPECT_EQ(m.nearestPoint, 1);
  EXPECT_EQ(m.envelopePointCount, 256);
  EXPECT_FLOAT_EQ(m.frequencyScale, 11025.0f);
  EXPECT_FLOAT_EQ(m.maxSineFrequency, 22050.0f);
  // Only the sine weight curves are passed, as pointers into the parameter set; the spectral ones
  // are null because none of them was written.
  EXPECT_EQ(m.HybSineShapeWeight1, &params.curves[33]);
  EXPECT_EQ(m.HybSineShapeWeight2, &params.curves[34]);
  EXPECT_EQ(m.HybSpecShapeWeight1, nullptr);
  EXPECT_EQ(m.HybSpecShapeWeight2, nullptr);
  EXPECT_EQ(m.enhancement, nullptr);
  EXPECT_EQ(m.compression, nullptr);
  EXPECT_EQ(transformer.hybridFrame, &b);
  // The hybridized pitch falls strictly between the two frames' pitches of 200 and 300 Hz.
  EXPECT_GT(a.GetPitchHz(), 200.0f);
  EXPECT_LT(a.GetPitchHz(), 300.0f);
}

TEST_F(FrameTransformerTest, SineWeightCurveChosenByWeight) {
  struct Case {
    float weight;
    float gain;
  };
  // The gain blends the two curves by the weight: 0 gives curve 5's 0.5 (about -6.02 dB), 1 gives
  // curve 6's 1.0 (0 dB), and 0.5 gives 0.75.
  for (Case c : {Case{0.0f, 0.5f}, Case{1.0f, 1.0f}, Case{0.5f, 0.75f}}) {
    VoiceEffectParameters p;
    SetWhole(p, 0, 1.0f);
    SetWhole(p, 3, 0.0f);  // weight curves in use
    SetWhole(p, 5, 0.5f);
    SetWhole(p, 6, 1.0f);
    SetWhole(p, 4, c.weight);
    FrameTransformer t(&p, 256);
    CSMSFrame f;
    SetPeaks(f, {100.0f, 200.0f, 300.0f}, {-20.0f, -30.0f, CSMSFrame::kNoMagnitude});
    t.Apply(&f, 22050.0f, nullptr, nullptr);
    const float expectedDb = static_cast<float>(20.0 * std::log10(c.gain));
    EXPECT_NEAR(f.peakMagnitudes[0], -20.0f + expectedDb, 1e-3) << c.weight;
    EXPECT_NEAR(f.peakMagnitudes[1], -30.0f + expectedDb, 1e-3) << c.weight;
    EXPECT_EQ(f.peakMagnitudes[2], CSMSFrame::kNoMagnitude) << c.weight;  // a missing value stays missing
  }
}

TEST_F(FrameTransformerTest, AmplitudeModulationPhaseAdvancesPerFrame) {
  SetWhole(params, 0, 1.0f);
  SetWhole(params, 23, 5.0f);  // AmpSineModFreq
  SetWhole(params, 22, 50.0f);
  CSMSFrame f;
  SetPeaks(f, {100.0f, 200.0f}, {-20.0f, CSMSFrame::kNoMagnitude});
  // The phase step per frame is 2π × 5 Hz divided by the frame rate, 44100 / 256 ≈ 172.27 frames
  // per second, so about 0.1824 rad.
  const double step = kTwoPi * 5.0 / (44100.0 / 256.0);
  transformer.Apply(&f, 22050.0f, nullptr, nullptr);
  EXPECT_NEAR(transformer.sineAmplitudePhase, step, 1e-5);
  // Each frame is modulated with the phase held before the advance, so the first frame sees
  // sin(0).
  EXPECT_NEAR(f.peakMagnitudes[0], -20.0f, 1e-3);  // sin(0): no change on the first frame
  transformer.Apply(&f, 22050.0f, nullptr, nullptr);
  EXPECT_NEAR(transformer.sineAmplitudePhase, 2 * step, 1e-5);
  // A depth written as 50 acts as 0.5, and the gain 1 + 0.5·sin(phase) is converted to dB and
  // added to the peak.
  const double expected = -20.0 + 20.0 * std::log10(1.0 + 0.5 * std::sin(step));
  EXPECT_NEAR(f.peakMagnitudes[0], expected, 1e-3);
  EXPECT_EQ(f.peakMagnitudes[1], CSMSFrame::kNoMagnitude);  // a missing peak is not modulated into a level
  EXPECT_EQ(f.peakFrequencies[1], 200.0f);
}

TEST_F(FrameTransformerTest, SpectralEnvelopeScaledByAmpAndAmpSpec) {
  SetWhole(params, 0, 2.0f);
  SetWhole(params, 9, 0.5f);
  SetWhole(params, 1, 0.5f);
  CSMSFrame f;
  f.AllocateEnvelope(3, Bits::EnvelopeMagnitudes, 1);
  for (int i = 0; i < 3; ++i) f.envelopeMagnitudes[i] = -10.0f * i;
  // ScaleSinesAndEnvelope works on currentFrame, so it has to be set first; with a null current
  // frame the call returns without touching anything.
  transformer.ScaleSinesAndEnvelope();  // no current frame yet: nothing happens
  transformer.currentFrame = &f;
  transformer.ScaleSinesAndEnvelope();
  // Each bin moves by the same offset, 20·log10(0.25) ≈ -12.04 dB, so the shape of the envelope is
  // kept.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.envelopeMagnitudes[i], -10.0f * i + 20.0 * std::log10(0.25), 1e-3);
}

TEST_F(FrameTransformerTest, EpRResidualFitTakesThePeakEnvelopeLessItsLine) {
  SetWhole(params, 0, 2.0f);
  SetWhole(params, 102, 1.0f);
  CSMSFrame f;
  SetPeaks(f, {100, 200, 300, 400, 500}, {-10, -10, -10, -10, -10});
  SetPitchHz(f, 100.0f);
  f.peakEnvelopeCurve = new CEnvelope();
  f.peakEnvelopeCurve->Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200.0f, 200.0f, 0.0f,
                             2, 0, 0);
  // A line -10 - 20 x with one raised point; the end points take no part in the fit.
  f.peakEnvelopeCurve->SetValue(0.0, 50.0f);
  for (double x : {0.1, 0.2, 0.3, 0.4, 0.5}) f.peakEnvelopeCurve->SetValue(x, static_cast<float>(-10.0 - 20.0 * x));
  f.peakEnvelopeCurve->SetValue(1.0, 50.0f);
  f.mask |= Bits::PeakEnvelopeCurve;
  f.envelopeCurve = new CEnvelope();
  f.envelopeCurve->SetupByKind(0);
  f.mask |= Bits::EnvelopeCurve;
  // Type's bit 1 has the conversions sample the fitted residual into 257 envelope magnitudes (hop 256).
  transformer.Apply(&f, 22050.0f, nullptr, nullptr);
  ASSERT_TRUE(f.Has(Bits::EnvelopeMagnitudes));
  ASSERT_EQ(f.envelopeCount, 257);
  // The five interior points lie exactly on the line, so once the line is taken away the residual
  // is close to 0 dB in these lower bins.
  for (int k : {26, 64, 77, 102, 128}) EXPECT_NEAR(f.envelopeMagnitudes[k], 0.0f, 0.05f) << k;
  for (int k : {129, 200, 256}) EXPECT_NEAR(f.envelopeMagnitudes[k], -100.0f, 0.05f) << k;
}

TEST_F(FrameTransformerTest, ResidualShapeRangeMapping) {
  SetWhole(params, 0, 0.0f);
  // E = 11 samples over x = 2500 Hz: windows of 1 sample, the shape follows the samples.
  std::vector<float> ramp;
  for (int i = 0; i < 11; ++i) ramp.push_back(static_cast<float>(i));
  {
    CSMSFrame f;
    SetResidualSamples(f, ramp);
    SetWhole(params, 143, 0.0f);  // every position reads the shape at 0
    transformer.Apply(&f, 2500.0f, nullptr, nullptr);
    const float* s = f.envelopeCurve->Samples();
    // Every sample: the smoothed value at position 0 (mean of samples 0 and 1) plus the sample's detail
    // against the smoothed shape (the last point of which is the last sample itself).
    EXPECT_NEAR(s[0], 0.0f, 1e-4);
    for (int i = 1; i < 10; ++i) {
      const float mean = (ramp[i - 1] + ramp[i] + ramp[i + 1]) / 3.0f;
      EXPECT_NEAR(s[i], ramp[i] + 0.5f - mean, 1e-4) << i;
    }
    // For a ramp the mean of three neighbours equals the middle sample, so every inner sample
    // comes out as 0.5, like this last one: 0.5 + (10 - 10).
    EXPECT_NEAR(s[10], 0.5f, 1e-4);
  }
  {
    // A mapping of fewer than two points moves nothing.
    VoiceEffectParameters p;
    SetWhole(p, 0, 0.0f);
    // A one-sample curve at 0 differs from the default and is reported as changed; the test checks
    // that it still leaves the samples bit for bit equal.
    p.curves[143].MakeEmpty();
    p.curves[143].Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, 0.0f, 1.0f, 0.0f, 1, 0, 0);
    p.curves[143].SetValueAt(0, 0.0f);
    ASSERT_EQ(p.IsUnchanged(143), 0);
    FrameTransformer t(&p, 256);
    CSMSFrame f;
    SetResidualSamples(f, ramp);
    t.Apply(&f, 2500.0f, nullptr, nullptr);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(f.envelopeCurve->Samples()[i], ramp[i]);
  }
}

TEST_F(FrameTransformerTest, HoarsenessSetsWaveGainFromTheSineLevel) {
  SetWhole(params, 0, 4.0f);
  SetWhole(params, 74, -6.0f);
  CSMSFrame f;
  f.mask |= Bits::PeakMagnitudeOffset | Bits::ResidualScale;
  f.peakMagnitudeOffset = -20.0f;
  f.residualScale = 2.0f;
  transformer.Apply(&f, 22050.0f, nullptr, nullptr);
  // The wave gain is the amplitude of -20 - 6 = -26 dB scaled by 32768, divided by the frame's
  // earlier residual scale of 2.
  EXPECT_NEAR(f.residualScale, 32768.0 * std::pow(10.0, -26.0 / 20.0) / 2.0, 1e-2);
}

}  // namespace
