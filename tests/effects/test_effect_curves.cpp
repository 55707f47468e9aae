#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "effects/voice_effect_processor.h"
#include "kliv/parameters/voice_effect_parameters.h"
#include "npw/base/envelope.h"

namespace {

using NPW::CEnvelope;
using NPW::CSMSFrame;
constexpr double kTwoPi = 2.0 * M_PI;
const EffectTemplateFolders kNoTemplates{"/nonexistent/tkz/templates", "/nonexistent/tkz/templates/second"};

// A level curve with inner points at the given frequencies (Hz) and values (dB), over x = f / 22050.
void LevelCurve(CEnvelope& e, const std::vector<double>& hz, const std::vector<float>& db) {
  e.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  for (size_t i = 0; i < hz.size(); ++i) e.SetValue(hz[i] / 22050.0, db[i]);
}

// Points every `step` Hz from `from` to `to`, all at `db`.
void FlatCurve(CEnvelope& e, double from, double to, double step, float db) {
  std::vector<double> hz;
  for (double f = from; f <= to + 1e-9; f += step) hz.push_back(f);
  LevelCurve(e, hz, std::vector<float>(hz.size(), db));
}

int PointAtHz(const CEnvelope& e, double hz) {
  for (int i = 0; i < e.GetPointCount(); ++i) {
    if (std::fabs(e.PointAt(i).position * 22050.0 - hz) < 1e-6) return i;
  }
  return -1;
}

TEST(TemplatePath, ConfinedToTheFolderInTheCallersBuffer) {
  TemplatePathBuffer first, second;
  const std::string folder = "/data/templates";
  EXPECT_STREQ(TemplatePath("growl.sms", first, folder), "/data/templates/growl.sms");
  EXPECT_STREQ(TemplatePath("choir/E4Amx94L.sms", second, folder), "/data/templates/choir/E4Amx94L.sms");
  // Each call has its own buffer: the first path is still there.
  EXPECT_STREQ(first.text, "/data/templates/growl.sms");
  for (const char* bad : {"../secret.sms", "choir/../../x.sms", "/etc/passwd", "", static_cast<const char*>(nullptr)}) {
    TemplatePathBuffer buffer;
    EXPECT_EQ(TemplatePath(bad, buffer, folder), nullptr) << (bad ? bad : "null");
  }
  const std::string longest(TemplatePathBuffer::kCapacity - folder.size() - 2, 'a');
  TemplatePathBuffer buffer;
  EXPECT_NE(TemplatePath(longest.c_str(), buffer, folder), nullptr);
  EXPECT_EQ(std::string(buffer.text).size(), TemplatePathBuffer::kCapacity - 1);
  EXPECT_EQ(TemplatePath((longest + "a").c_str(), buffer, folder), nullptr);
  const std::string folderDefault = EffectTemplateFolders::Defaults().folder;
  const char* path = TemplatePath("growl.sms", buffer);
  if (!folderDefault.empty()) {
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), TemplatePath(folderDefault, "growl.sms"));
  }
}

TEST(LevelCurveToPhaseCurve, FlatLevelsGiveTheSlopeAbove5kHzHalfABinEarlier) {
  CEnvelope level, phase;
  phase.Setup(tkz::kEnvelopePoints, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -20000.0f, 20000.0f, 0.0f, 2, 0, 0);
  FlatCurve(level, 1000.0, 11000.0, 1000.0, -30.0f);
  const float binWidth = 43.0f;
  LevelCurveToPhaseCurve(phase, level, binWidth, 1.0f);
  // Inner points 1 .. c - 3 of the level curve (its last inner point has no successor pair).
  const int c = level.GetPointCount();
  ASSERT_EQ(phase.GetPointCount(), c - 3 + 2);
  for (int i = 1; i < c - 2; ++i) {
    const double f = level.PointAt(i).position * 22050.0;
    EXPECT_NEAR(phase.PointAt(i).position, (f - binWidth * 0.5) / 22050.0, 1e-9);
    const double expected = f > 5000.0 ? -(f - 5000.0) / 6000.0 * kTwoPi : 0.0;
    EXPECT_NEAR(phase.PointAt(i).value, expected, 1e-5) << f;
  }
  EXPECT_EQ(phase.PointAt(0).value, 0.0f);
  EXPECT_EQ(phase.PointAt(phase.GetPointCount() - 1).value, phase.PointAt(phase.GetPointCount() - 2).value);

  // A rise: the point before a step up gets a positive phase, scaled down by 6.5 x scale.
  CEnvelope step;
  LevelCurve(step, {500, 1000, 1500, 2000, 2500, 3000}, {-40, -40, -40, -20, -20, -20});
  LevelCurveToPhaseCurve(phase, step, 0.0f, 2.0f);
  EXPECT_GT(phase.PointAt(2).value, 0.0f);

  // Fewer than four points: the flat curve.
  CEnvelope few;
  LevelCurve(few, {1000}, {-10});
  LevelCurveToPhaseCurve(phase, few, binWidth, 1.0f);
  ASSERT_EQ(phase.GetPointCount(), 2);
  EXPECT_EQ(phase.PointAt(0).value, 0.0f);
  EXPECT_EQ(phase.PointAt(1).value, 0.0f);
}

TEST(SharpenLevelCurve, LocalPeaksRaisedInTheirBand) {
  // A point 10 dB above its five-point mean at 1000 Hz with amount 0.75 (d = 0.5): boost
  // 20 (1 - e^(-10/22)) x 0.5 (ramp from 500 Hz) x 0.5 x 0.5.
  struct Case {
    double peakHz;
    float amount;
    double boost;
  };
  const double full = 20.0 * (1.0 - std::exp(-10.0 / 22.0));
  for (const Case& c : {Case{1000, 0.75f, full * 0.5 * 0.5 * 0.5}, Case{2000, 0.75f, full * 0.5 * 0.5},
                        Case{3000, 0.0f, full * 0.2 * 0.5}, Case{400, 0.0f, 0.0}, Case{6000, 0.0f, 0.0},
                        Case{2000, 1.0f, 0.0}}) {
    std::vector<double> hz;
    std::vector<float> db;
    for (int i = -4; i <= 4; ++i) {
      hz.push_back(c.peakHz + 50.0 * i);
      db.push_back(i == 0 ? -27.5f : -40.0f);  // 12.5 dB up: 10 dB above the mean of five
    }
    CEnvelope level;
    LevelCurve(level, hz, db);
    SharpenLevelCurve(c.amount, level);
    const int peak = PointAtHz(level, c.peakHz);
    ASSERT_GT(peak, 0);
    EXPECT_NEAR(level.PointAt(peak).value, -27.5 + c.boost, 1e-4) << c.peakHz;
    // The neighbours stand below their means: unchanged.
    EXPECT_EQ(level.PointAt(peak - 1).value, -40.0f);
    EXPECT_EQ(level.PointAt(peak + 1).value, -40.0f);
  }
  // Two peaks side by side: each boost comes from the curve as it was.
  CEnvelope twin;
  LevelCurve(twin, {1800, 1850, 1900, 1950, 2000, 2050, 2100}, {-40, -40, -30, -30, -40, -40, -40});
  SharpenLevelCurve(0.0f, twin);
  // Both stand 6 dB above their means as the curve was; boosting one in place first would lower the
  // other's.
  EXPECT_FLOAT_EQ(twin.PointAt(3).value, twin.PointAt(4).value);
  EXPECT_GT(twin.PointAt(3).value, -30.0f);
  EXPECT_GT(twin.PointAt(4).value, -30.0f);
  // Three points: nothing changes.
  CEnvelope few;
  LevelCurve(few, {1000}, {-10});
  SharpenLevelCurve(0.0f, few);
  EXPECT_EQ(few.PointAt(1).value, -10.0f);
}

TEST(PeakProminence, PeakAboveItsNeighbourhood) {
  CSMSFrame frame;
  frame.AllocatePeaks(3, NPW::FrameBits::Peaks);
  frame.peakFrequencies[0] = 1000.0f;
  frame.peakFrequencies[1] = 3000.0f;
  frame.peakFrequencies[2] = 2000.0f;
  CEnvelope level;
  std::vector<double> hz;
  std::vector<float> db;
  for (double f = 100; f <= 4000; f += 100) {
    hz.push_back(f);
    db.push_back(f == 1000 || f == 2000 ? -30.0f : -40.0f);
  }
  LevelCurve(level, hz, db);
  // a x b = 100 Hz: the seven points 700 .. 1300 Hz weigh 0.5, 1, 1, 1, 1, 1, 0.5.
  const double mean = (0.5 * -40 + 4 * -40 + -30 + 0.5 * -40) / 6.0;
  const double w = 20.0 * (1.0 - std::exp(-(-30.0 - mean) / 22.0));
  EXPECT_NEAR(PeakProminence(0, 10.0f, 10.0f, frame, level), w * 0.4, 1e-4);
  EXPECT_NEAR(PeakProminence(2, 10.0f, 10.0f, frame, level), w * 0.5 * 0.4, 1e-4);  // faded above 1500 Hz
  EXPECT_EQ(PeakProminence(1, 10.0f, 10.0f, frame, level), 0.0f);                   // above 2500 Hz
  // No point within 4 x a x b: every weight 0.
  EXPECT_EQ(PeakProminence(0, 0.1f, 0.1f, frame, level), 0.0f);
  EXPECT_EQ(PeakProminence(0, 0.0f, 10.0f, frame, level), 0.0f);
  // A peak index the frame does not have reads 0 Hz; a peak below the curve's mean stays negative.
  EXPECT_TRUE(std::isfinite(PeakProminence(7, 10.0f, 10.0f, frame, level)));
  CEnvelope dip;
  LevelCurve(dip, {700, 800, 900, 1000, 1100, 1200, 1300}, {-30, -30, -30, -40, -30, -30, -30});
  EXPECT_LT(PeakProminence(0, 10.0f, 10.0f, frame, dip), 0.0f);
}

struct Estimator {
  Estimator() {
    params.SetValue(VoiceEffectParameters::kSPPSynthesis, 1.0f, 0.0);
    processor = std::make_unique<CVoiceEffectProcessor>(&params, kNoTemplates);
  }
  void Voiced(int frames) {
    auto& history = processor->histories[0];
    std::fill(history.begin(), history.end(), 0.0f);
    for (int i = 0; i < frames; ++i) history[history.size() - 1 - static_cast<size_t>(i)] = 200.0f;
  }
  VoiceEffectParameters params;
  std::unique_ptr<CVoiceEffectProcessor> processor;
};

// Harmonic phases that line up at candidate C: phase[j] = C - (j + 1)(C - phase[0]).
std::unique_ptr<CSMSFrame> AlignedAt(double c, double phase0, int peaks = 12, float f0 = 200.0f) {
  auto frame = std::make_unique<CSMSFrame>();
  frame->AllocatePeaks(peaks, NPW::FrameBits::Peaks);
  for (int j = 0; j < peaks; ++j) {
    frame->peakFrequencies[j] = f0 * (j + 1);
    frame->peakMagnitudes[j] = -20.0f - j;
    frame->peakPhases[j] = static_cast<float>(std::fmod(std::fmod(c - (j + 1) * (c - phase0), kTwoPi) + kTwoPi, kTwoPi));
  }
  return frame;
}

TEST(PhaseOffsetUnweighted, FindsTheCandidateAtWhichTheHarmonicsAgree) {
  Estimator e;
  const double c = 20.0 / 80.0 * kTwoPi - M_PI;  // -pi / 2
  auto frame = AlignedAt(c, 0.3);
  const float f = e.processor->EstimatePhaseOffsetUnweighted(1.0f, 200.0f, *frame);
  EXPECT_NEAR(f, c, 1e-5);  // first frames: the estimate itself
  EXPECT_EQ(e.processor->phaseOffsetHistory.back(), f);
}

TEST(PhaseOffsetUnweighted, OneVoicedHarmonicKeepsZero) {
  Estimator e;
  auto frame = AlignedAt(1.0, 0.3, 6);
  for (int j = 1; j < 6; ++j) frame->peakFrequencies[j] = 0.0f;
  // The estimate stays 0; the level test then keeps the previous value (no harmonic below 1600 Hz).
  EXPECT_EQ(e.processor->EstimatePhaseOffsetUnweighted(0.7f, 200.0f, *frame), 0.7f);
  EXPECT_EQ(e.processor->phaseOffsetHistory.back(), 0.0f);
  // Without magnitudes there is no level test: the estimate itself.
  frame->Free(NPW::FrameBits::PeakMagnitudes, 1);
  EXPECT_EQ(e.processor->EstimatePhaseOffsetUnweighted(0.7f, 200.0f, *frame), 0.0f);
}

TEST(PhaseOffsetUnweighted, LoudFundamentalKeepsThePreviousValue) {
  Estimator e;
  auto frame = AlignedAt(1.0, 0.3);
  frame->peakMagnitudes[0] = 10.0f;  // more than 20 dB above the harmonics below 1600 Hz
  EXPECT_EQ(e.processor->EstimatePhaseOffsetUnweighted(0.7f, 200.0f, *frame), 0.7f);
}

// In a voiced stretch a small step is halved; a locked estimate moves by 4 % at most.
TEST(PhaseOffsetUnweighted, SmoothingAndLock) {
  Estimator e;
  const double c = 40.0 / 80.0 * kTwoPi - M_PI;  // 0
  auto frame = AlignedAt(c, 0.3);
  e.processor->frameCounter = 5;
  e.Voiced(3);
  const float previous = 0.2f;  // 0.2 from the estimate: c = 0.5
  EXPECT_NEAR(e.processor->EstimatePhaseOffsetUnweighted(previous, 200.0f, *frame), previous + 0.5 * (c - previous),
              1e-5);
  e.processor->phaseOffsetLocked = 1;
  EXPECT_NEAR(e.processor->EstimatePhaseOffsetUnweighted(previous, 200.0f, *frame), previous + 0.04 * (c - previous),
              1e-5);
  // Without a voiced history: the lock keeps the previous value moving by 4 %; never cleared here.
  e.Voiced(0);
  EXPECT_NEAR(e.processor->EstimatePhaseOffsetUnweighted(previous, 200.0f, *frame), previous + 0.04 * (c - previous),
              1e-5);
  EXPECT_EQ(e.processor->phaseOffsetLocked, 1);
  // Ten agreeing estimates in a voiced stretch set the lock.
  Estimator fresh;
  fresh.processor->frameCounter = 20;
  fresh.Voiced(12);
  for (int i = 0; i < 10; ++i) fresh.processor->EstimatePhaseOffsetUnweighted(0.0f, 200.0f, *frame);
  EXPECT_EQ(fresh.processor->phaseOffsetLocked, 1);
}

}  // namespace
