#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/curves/envelope.h"
#include "collection_fixtures.h"
#include "sms/frame.h"
#include "sms/region.h"

namespace TKZ5 {
namespace {

using namespace fixtures;
using Point = std::pair<double, float>;

// A frame at a time whose pitch is in Hz (0 = unvoiced) or, with `cents`, in cents.
CSMSFrame* PitchFrame(double time, float pitch, bool cents) {
  CSMSFrame* frame = NewFrame(time, pitch);
  if (!cents) frame->mask &= ~FrameBits::kPitchInCents;
  return frame;
}

// A frame whose feature-block word k is k x scale (words 1..137) and whose seven class scores are
// (k + 1) x scale.
CSMSFrame* FeatureFrame(double time, float scale) {
  auto* frame = new CSMSFrame();
  frame->time = time;
  FrameLayout layout;
  layout.mask = FrameBits::kFeatureBlock | FrameBits::kFeatureClass;
  frame->Allocate(layout, 1);
  for (int k = 1; k < FrameFeatureBlock::kWords; ++k) frame->featureBlock->Word(k) = k * scale;
  for (int k = 0; k < 7; ++k) frame->featureClass->values[k] = (k + 1) * scale;
  return frame;
}

// A frame whose feature-block word 6 (its level for the end estimate) is `level`.
CSMSFrame* LevelFrame(double time, float level) {
  CSMSFrame* frame = FeatureFrame(time, 0.0f);
  frame->featureBlock->Word(6) = level;
  return frame;
}

// A frame whose sine envelope holds the points (the envelope's own end points stay unless given) and
// whose peak level is `level`.
CSMSFrame* EnvelopeFrame(double time, std::initializer_list<Point> points, float level = 0.0f) {
  auto* frame = new CSMSFrame();
  frame->time = time;
  FrameLayout layout;
  layout.mask = FrameBits::kSineEnvelope | FrameBits::kLevel10;
  frame->Allocate(layout, 1);
  for (const Point& p : points) frame->sineEnvelope->SetValue(p.first, p.second);
  frame->level10 = level;
  return frame;
}

std::vector<Point> PointsOf(const CEnvelope& curve) {
  std::vector<Point> points;
  for (int32_t i = 0; i < curve.GetPointCount(); ++i) points.emplace_back(curve.PointAt(i).position, curve.PointAt(i).value);
  return points;
}

void ExpectPoints(const CEnvelope& curve, const std::vector<Point>& expected, double positionTolerance = 1e-6,
                  float valueTolerance = 1e-4f) {
  const std::vector<Point> got = PointsOf(curve);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, expected[i].first, positionTolerance) << "point " << i;
    EXPECT_NEAR(got[i].second, expected[i].second, valueTolerance) << "point " << i;
  }
}

// ---- running averages ----------------------------------------------------------------------------

TEST(RegionAnalysis, AveragePitchCountsFramesWithoutPitchInTheFrameNumber) {
  struct Case {
    float first;
    float second;
    bool cents;
    float average;
  };
  // 440 Hz is 0 cents and 880 Hz 1200 cents. A frame without pitch is not averaged but still counted,
  // so 880 Hz after an unvoiced frame gives (1 x 0 + 1200) / 2.
  const Case cases[] = {
      {440.0f, 880.0f, false, 600.0f}, {440.0f, 0.0f, false, 0.0f},   {0.0f, 880.0f, false, 600.0f},
      {-5.0f, 880.0f, false, 600.0f},  {100.0f, 300.0f, true, 200.0f}, {-FLT_MAX, 300.0f, true, 150.0f},
      {-600.0f, -FLT_MAX, true, -600.0f},
  };
  for (const Case& c : cases) {
    CSMSRegion region;
    region.AddFrame(PitchFrame(0.0, c.first, c.cents));
    region.AddFrame(PitchFrame(0.01, c.second, c.cents));
    EXPECT_NEAR(region.statistics.averagePitch, c.average, 1e-3) << c.first << " " << c.second;
  }
}

TEST(RegionAnalysis, FeatureAveragesAndTheMaximumOfWordSixFollowTheFramesAdded) {
  CSMSRegion region;
  region.AddFrame(FeatureFrame(0.0, 1.0f));
  region.AddFrame(FeatureFrame(0.01, 3.0f));
  const RegionStatistics& s = region.statistics;
  // Averages of k and 3k: 2k.
  EXPECT_FLOAT_EQ(s.word1, 2.0f);
  EXPECT_FLOAT_EQ(s.word5, 10.0f);
  EXPECT_FLOAT_EQ(s.word6, 12.0f);
  EXPECT_FLOAT_EQ(s.word7, 14.0f);
  EXPECT_FLOAT_EQ(s.word8, 16.0f);
  EXPECT_FLOAT_EQ(s.word9, 18.0f);
  EXPECT_FLOAT_EQ(s.words91To110[0], 182.0f);
  EXPECT_FLOAT_EQ(s.words91To110[19], 220.0f);
  EXPECT_FLOAT_EQ(s.words11To50[0], 22.0f);
  EXPECT_FLOAT_EQ(s.words11To50[39], 100.0f);
  EXPECT_FLOAT_EQ(s.featureClass[0], 2.0f);
  EXPECT_FLOAT_EQ(s.featureClass[6], 14.0f);
  EXPECT_FLOAT_EQ(region.maximumWord6, 18.0f);

  // A frame without either block leaves the averages but counts: the next frame (word k = 0) is the
  // fourth, giving (3 x 2k + 0) / 4.
  region.AddFrame(NewFrame(0.02));
  region.AddFrame(FeatureFrame(0.03, 0.0f));
  EXPECT_FLOAT_EQ(s.word1, 1.5f);
  EXPECT_FLOAT_EQ(s.words91To110[19], 165.0f);
  EXPECT_FLOAT_EQ(s.featureClass[6], 10.5f);
  EXPECT_FLOAT_EQ(region.maximumWord6, 18.0f);
  EXPECT_EQ(s.statistic0, 0);
  EXPECT_EQ(s.startTime, -1.0);

  // Without the statistics bit nothing is averaged.
  CSMSRegion quiet;
  quiet.analysisFlags = 0;
  quiet.AddFrame(FeatureFrame(0.0, 1.0f));
  quiet.AddFrame(PitchFrame(0.01, 880.0f, false));
  EXPECT_EQ(quiet.statistics.word1, 0.0f);
  EXPECT_EQ(quiet.statistics.averagePitch, 0.0f);
  EXPECT_EQ(quiet.maximumWord6, -FLT_MAX);
  EXPECT_EQ(quiet.FrameCount(), 2);
  EXPECT_EQ(region.AccumulateStatistics(nullptr, 0), 0);
}

TEST(RegionAnalysis, RegionReadWithItsFramesAveragesThemOverTheStoredStatistics) {
  ByteBuilder body;
  body.F64(0.3).U8(7).U8(0x81).U32((1u << 0) | (1u << 1)).I32(5).F32(650.0f).U8(0);
  body.U32(3).Bytes(FrameChunk(0.0, 10.0f).Get()).Bytes(FrameChunk(0.1, 20.0f).Get());
  body.Bytes(FrameChunk(0.2, 60.0f).Get());
  CSMSRegion region;
  ASSERT_EQ(ReadFrom(region, ChunkOf("RGN ", body).Take()), 0);
  ASSERT_EQ(region.FrameCount(), 3);
  EXPECT_FLOAT_EQ(region.statistics.averagePitch, 30.0f);
  EXPECT_EQ(region.statistics.statistic0, 5);  // stored only

  CSMSRegion unread;
  ASSERT_EQ(ReadWith(unread, ChunkOf("RGN ", body).Take(), [](ChunkStream& s) { s.loadFrames = 0; }), 0);
  EXPECT_EQ(unread.statistics.averagePitch, 650.0f);
}

// ---- envelope points and peak fits ----------------------------------------------------------------

TEST(RegionAnalysis, CollectedPointsTakeEveryEnvelopePointAndReplaceEqualPositions) {
  CSMSRegion region;
  region.analysisFlags = CSMSRegion::kAnalysisCollectPoints;
  region.AddFrame(EnvelopeFrame(0.0, {{0.0, -10.0f}, {0.25, -20.0f}, {0.5, -30.0f}, {1.0, -40.0f}}));
  region.AddFrame(EnvelopeFrame(0.01, {{0.25, -5.0f}, {0.75, -60.0f}}));
  // The second frame's own ends (0 dB at 0 and 1) replace the first frame's.
  ExpectPoints(region.collectedPoints, {{0.0, 0.0f}, {0.25, -5.0f}, {0.5, -30.0f}, {0.75, -60.0f}, {1.0, 0.0f}});
  EXPECT_EQ(region.peakFitCurve.GetPointCount(), 2);  // fits were not asked for

  // A frame whose mask does not name its sine envelope, or one held as samples, gives nothing.
  CSMSFrame* hidden = EnvelopeFrame(0.02, {{0.4, -1.0f}});
  hidden->mask &= ~FrameBits::kSineEnvelope;
  region.AddFrame(hidden);
  CSMSFrame* sampled = EnvelopeFrame(0.03, {});
  sampled->sineEnvelope->Setup(tkz::kEnvelopeSamples, tkz::kEnvelopeReal, tkz::kEnvelopeLinear, -200, 200, 0, 4, 0, 0);
  region.AddFrame(sampled);
  EXPECT_EQ(region.collectedPoints.GetPointCount(), 5);
  EXPECT_EQ(region.FrameCount(), 4);
}

TEST(RegionAnalysis, PeakFitAddsTheVertexOfTheParabolaThroughEachMaximumRaisedByTheLevel) {
  CSMSRegion region;
  region.analysisFlags = CSMSRegion::kAnalysisFitPeaks;
  // Symmetric: the vertex is the middle point, -10 dB, plus the level 5 (the fit runs in single
  // precision, so only about there).
  region.AddFrame(EnvelopeFrame(0.0, {{0.1, -30.0f}, {0.2, -10.0f}, {0.3, -30.0f}}, 5.0f));
  ExpectPoints(region.peakFitCurve, {{0.0, 0.0f}, {0.2, -5.0f}, {1.0, 0.0f}}, 1e-4, 1e-2f);
  EXPECT_EQ(region.collectedPoints.GetPointCount(), 2);  // collection was not asked for

  // Through (0.1, -30), (0.2, -10), (0.4, -20): A = -2500/3, B = 450, C = -200/3, so the vertex is at
  // -B / 2A = 0.27 with height C - B^2 / 4A = -5.91667; then + 2 dB. The point at 0.05 lies below the
  // envelope's end (0, 0 dB), so it is no maximum.
  CSMSRegion asymmetric;
  asymmetric.analysisFlags = CSMSRegion::kAnalysisFitPeaks;
  asymmetric.AddFrame(EnvelopeFrame(0.0, {{0.05, -1.0f}, {0.1, -30.0f}, {0.2, -10.0f}, {0.4, -20.0f}}, 2.0f));
  ExpectPoints(asymmetric.peakFitCurve, {{0.0, 0.0f}, {0.27, -5.91667f + 2.0f}, {1.0, 0.0f}}, 1e-4, 1e-2f);
}

TEST(RegionAnalysis, FlatPlateauAndDegenerateEnvelopesAddNoVertex) {
  CSMSRegion region;
  region.analysisFlags = CSMSRegion::kAnalysisFitPeaks;
  region.AddFrame(EnvelopeFrame(0.0, {{0.0, -10.0f}, {0.3, -10.0f}, {0.6, -10.0f}, {1.0, -10.0f}}));
  region.AddFrame(EnvelopeFrame(0.01, {{0.0, -30.0f}, {0.3, -10.0f}, {0.6, -10.0f}, {1.0, -30.0f}}));
  region.AddFrame(EnvelopeFrame(0.02, {}));  // two points only
  // Two points at one position (a stored envelope may hold them) admit no parabola.
  CSMSFrame* degenerate = EnvelopeFrame(0.03, {{0.0, -30.0f}, {0.1, -30.0f}, {0.2, -10.0f}, {1.0, -30.0f}});
  degenerate->sineEnvelope->PointAt(1).position = 0.2;
  region.AddFrame(degenerate);
  // Values beyond the envelope's limits (a stored envelope keeps what it read) whose vertex height
  // overflows single precision: the vertex is at 0.2 but has no height, so it is left out.
  CSMSFrame* huge = EnvelopeFrame(0.04, {{0.1, -30.0f}, {0.2, -10.0f}, {0.3, -30.0f}});
  huge->sineEnvelope->PointAt(1).value = -1e30f;
  huge->sineEnvelope->PointAt(2).value = 1e30f;
  huge->sineEnvelope->PointAt(3).value = -1e30f;
  region.AddFrame(huge);
  ExpectPoints(region.peakFitCurve, {{0.0, 0.0f}, {1.0, 0.0f}});
  EXPECT_EQ(region.FitPeaks(nullptr), 0);
}

TEST(RegionAnalysis, PeakFitsOfManyFramesGatherInOneCurve) {
  CSMSRegion region;
  region.analysisFlags = CSMSRegion::kAnalysisFitPeaks | CSMSRegion::kAnalysisCollectPoints;
  region.AddFrame(EnvelopeFrame(0.0, {{0.1, -30.0f}, {0.2, -10.0f}, {0.3, -30.0f}, {0.5, -20.0f}, {0.6, -40.0f}}));
  region.AddFrame(EnvelopeFrame(0.01, {{0.1, -30.0f}, {0.2, -10.0f}, {0.3, -30.0f}}, -2.0f));
  // The same vertex again replaces the value; the fit at the first frame's maximum at 0.5 (through
  // 0.3, 0.5 and 0.6: at 0.43) stays.
  const std::vector<Point> fits = PointsOf(region.peakFitCurve);
  ASSERT_EQ(fits.size(), 4u);
  EXPECT_NEAR(fits[1].first, 0.2, 1e-5);
  EXPECT_NEAR(fits[1].second, -12.0f, 1e-3);
  EXPECT_NEAR(fits[2].first, 0.43, 1e-4);
  EXPECT_EQ(region.collectedPoints.GetPointCount(), 7);
}

// ---- smoothed curve -------------------------------------------------------------------------------

TEST(RegionAnalysis, SmoothedCurveAveragesCollectedPointsInSixtyHertzWindowsAndIsStoredFromThen) {
  CSMSRegion region;
  region.analysisFlags = CSMSRegion::kAnalysisCollectPoints;
  region.AddFrame(EnvelopeFrame(
      0.0, {{0.0, -10.0f}, {0.25, -20.0f}, {0.5, -40.0f}, {0.75, -60.0f}, {1.0, -80.0f}}));
  // Position 1 is 120 Hz: windows around 15, 45, 75 and 105 Hz take two points each.
  EXPECT_EQ(region.BuildSmoothedCurve(120.0), 0);
  ExpectPoints(region.curves[0], {{0.0, -50.0f}, {0.125, -15.0f}, {0.375, -30.0f}, {0.625, -50.0f}, {0.875, -70.0f},
                                  {1.0, -50.0f}});
  EXPECT_EQ(region.envelopeFlags & CSMSRegion::kEnvelopeSmoothed, CSMSRegion::kEnvelopeSmoothed);

  CSMSRegion read;
  ASSERT_EQ(ReadFrom(read, Written(region)), 0);
  EXPECT_EQ(read.envelopeFlags, CSMSRegion::kEnvelopeSmoothed);
  EXPECT_FLOAT_EQ(read.curves[0].GetValue(0.375), -30.0f);
  EXPECT_EQ(read.curves[0].GetPointCount(), 6);

  // A window without points takes the collected curve's value at its middle: at 600 Hz the points lie
  // 150 Hz apart, so the windows around 45, 75 and 105 Hz are empty and read the line from (0, -10) to
  // (0.25, -20) at 0.075, 0.125 and 0.175. The window around 15 Hz holds the point at 0 alone: its mean
  // lands on the curve's first point, which is set to -50 again at the end.
  EXPECT_EQ(region.BuildSmoothedCurve(600.0), 0);
  const std::vector<Point> smoothed = PointsOf(region.curves[0]);
  ASSERT_GE(smoothed.size(), 4u);
  EXPECT_EQ(smoothed[0].first, 0.0);
  EXPECT_EQ(smoothed[0].second, -50.0f);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_NEAR(smoothed[k].first, 0.025 + 0.05 * k, 1e-7) << k;
    EXPECT_NEAR(smoothed[k].second, -11.0f - 2.0f * k, 1e-4) << k;
  }
  EXPECT_EQ(smoothed.back().second, -50.0f);

  // Without the collection bit nothing is built.
  CSMSRegion plain;
  EXPECT_EQ(plain.BuildSmoothedCurve(120.0), 0);
  EXPECT_EQ(plain.envelopeFlags, 0);
  EXPECT_EQ(plain.curves[0].GetPointCount(), 2);
  EXPECT_FLOAT_EQ(plain.curves[0].GetValue(0.0), 0.0f);
}

TEST(RegionAnalysis, ResetAnalysisClearsEverythingButTheStartAndEndTimes) {
  CSMSRegion region;
  region.analysisFlags = CSMSRegion::kAnalysisCollectPoints | CSMSRegion::kAnalysisFitPeaks |
                         CSMSRegion::kAnalysisStatistics;
  region.AddFrame(FeatureFrame(0.0, 2.0f));
  region.AddFrame(EnvelopeFrame(0.01, {{0.1, -30.0f}, {0.2, -10.0f}, {0.3, -30.0f}}));
  region.BuildSmoothedCurve(1000.0);
  region.peakCount = 3;
  region.statistics.statistic0 = 9;
  region.statistics.startTime = 0.5;
  region.statistics.endTime = 0.7;
  ASSERT_EQ(region.ResetAnalysis(), 0);
  const RegionStatistics& s = region.statistics;
  EXPECT_EQ(region.envelopeFlags & CSMSRegion::kEnvelopeSmoothed, 0);
  EXPECT_EQ(region.maximumWord6, -FLT_MAX);
  EXPECT_EQ(s.statistic0, 0);
  EXPECT_EQ(s.word1, 0.0f);
  EXPECT_EQ(s.word9, 0.0f);
  EXPECT_EQ(s.words91To110[5], 0.0f);
  EXPECT_EQ(s.words11To50[5], 0.0f);
  EXPECT_EQ(s.featureClass[5], 0.0f);
  EXPECT_EQ(region.peakCount, 0);
  for (const CEnvelope* curve : {&region.curves[0], &region.collectedPoints, &region.peakFitCurve, &region.densityCurve}) {
    EXPECT_EQ(curve->GetStorage(), tkz::kEnvelopePoints);
    EXPECT_EQ(curve->GetPointCount(), 2);
    EXPECT_EQ(curve->GetMinimum(), -20000.0f);
    EXPECT_EQ(curve->GetMaximum(), 20000.0f);
    EXPECT_EQ(curve->GetInterpolation(), tkz::kEnvelopeLinear);
  }
  EXPECT_EQ(s.startTime, 0.5);
  EXPECT_EQ(s.endTime, 0.7);
  EXPECT_EQ(region.FrameCount(), 2);
}

// ---- peaks ----------------------------------------------------------------------------------------

// A region of four frames whose peak-fit curve holds two vertices 10 Hz either side of every cluster
// {Hz, dB}, on a scale of 10 kHz per curve unit.
constexpr double kScale = 10000.0;

std::unique_ptr<CSMSRegion> RegionWithClusters(std::initializer_list<std::pair<double, float>> clusters) {
  auto region = std::make_unique<CSMSRegion>();
  region->analysisFlags = CSMSRegion::kAnalysisFitPeaks;
  for (int i = 0; i < 4; ++i) region->AddFrame(NewFrame(0.01 * i));
  for (const auto& [hz, db] : clusters) {
    region->peakFitCurve.SetValue((hz - 10.0) / kScale, db);
    region->peakFitCurve.SetValue((hz + 10.0) / kScale, db);
  }
  return region;
}

TEST(RegionAnalysis, PeaksLieWhereTheDensityOfFittedVerticesHasALocalMaximumAboveAQuarter) {
  std::unique_ptr<CSMSRegion> region = RegionWithClusters({{1000.0, -12.0f}});
  ASSERT_EQ(region->FindPeaks(kScale), 0);
  // Bands of 100 Hz every 50 Hz: 950 holds one vertex, 1000 both, 1050 one; of four frames.
  EXPECT_FLOAT_EQ(region->densityCurve.GetValue(0.095), 0.25f);
  EXPECT_FLOAT_EQ(region->densityCurve.GetValue(0.1), 0.5f);
  EXPECT_FLOAT_EQ(region->densityCurve.GetValue(0.105), 0.25f);
  EXPECT_FLOAT_EQ(region->densityCurve.GetValue(0.2), 0.0f);
  // One point per band from 100 to 5950 Hz besides the ends.
  EXPECT_EQ(region->densityCurve.GetPointCount(), 2 + 118);
  ASSERT_EQ(region->peakCount, 1);
  EXPECT_NEAR(region->peaks[0].frequency, 1000.0f, 1e-2);
  EXPECT_FLOAT_EQ(region->peaks[0].value, -12.0f);
  EXPECT_FLOAT_EQ(region->peaks[0].density, 0.25f);  // the band after the maximum

  // A density of exactly a quarter (one vertex in four frames) is no peak; nor is anything below 300 Hz.
  std::unique_ptr<CSMSRegion> sparse = RegionWithClusters({{250.0, -12.0f}});
  sparse->peakFitCurve.SetValue(0.2, -3.0f);
  ASSERT_EQ(sparse->FindPeaks(kScale), 0);
  EXPECT_EQ(sparse->peakCount, 0);

  // Without the peak-fit bit nothing is searched.
  std::unique_ptr<CSMSRegion> off = RegionWithClusters({{1000.0, -12.0f}});
  off->analysisFlags = 0;
  off->peakCount = 7;
  EXPECT_EQ(off->FindPeaks(kScale), 0);
  EXPECT_EQ(off->peakCount, 7);
}

TEST(RegionAnalysis, NoMoreThanTenPeaksAreReported) {
  std::unique_ptr<CSMSRegion> region = RegionWithClusters({});
  for (int k = 0; k < 12; ++k) {
    const double hz = 500.0 + 400.0 * k;
    region->peakFitCurve.SetValue((hz - 10.0) / kScale, -10.0f);
    region->peakFitCurve.SetValue((hz + 10.0) / kScale, -10.0f);
  }
  ASSERT_EQ(region->FindPeaks(kScale), 0);
  ASSERT_EQ(region->peakCount, 10);
  EXPECT_NEAR(region->peaks[9].frequency, 4100.0f, 1e-2);
  // The search stops at the tenth peak: the bands above it are not measured.
  EXPECT_EQ(region->densityCurve.GetPointCount(), 2 + (4150 - 100) / 50 + 1);
}

TEST(RegionAnalysis, APeakTenDecibelsBelowACloseNeighbourIsDropped) {
  struct Case {
    double lowHz;
    float lowDb;
    double highHz;
    float highDb;
    std::vector<double> kept;
  };
  const Case cases[] = {
      // The upper peak is weaker and within 10 % above the lower one.
      {4000.0, -10.0f, 4300.0, -25.0f, {4000.0}},
      // The lower peak is weaker and within 20 % below the upper one.
      {4000.0, -25.0f, 4300.0, -10.0f, {4300.0}},
      {4000.0, -25.0f, 4800.0, -10.0f, {4800.0}},
      // Too far apart for the weaker side.
      {4000.0, -10.0f, 4800.0, -25.0f, {4000.0, 4800.0}},
      {3000.0, -25.0f, 4000.0, -10.0f, {3000.0, 4000.0}},
      // Not 10 dB weaker.
      {4000.0, -10.0f, 4300.0, -19.0f, {4000.0, 4300.0}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CSMSRegion> region = RegionWithClusters({{c.lowHz, c.lowDb}, {c.highHz, c.highDb}});
    ASSERT_EQ(region->FindPeaks(kScale), 0);
    ASSERT_EQ(region->peakCount, static_cast<int32_t>(c.kept.size())) << c.lowHz << " " << c.highHz;
    for (size_t k = 0; k < c.kept.size(); ++k) EXPECT_NEAR(region->peaks[k].frequency, c.kept[k], 1e-2);
  }
}

TEST(RegionAnalysis, VerticesFittedWithoutFramesCountAsOneFrame) {
  // Fits of frames never added: the density is their number, not a division by no frames.
  CSMSRegion region;
  region.analysisFlags = CSMSRegion::kAnalysisFitPeaks;
  std::unique_ptr<CSMSFrame> below(EnvelopeFrame(0.0, {{0.089, -30.0f}, {0.099, -10.0f}, {0.109, -30.0f}}));
  std::unique_ptr<CSMSFrame> above(EnvelopeFrame(0.0, {{0.091, -30.0f}, {0.101, -10.0f}, {0.111, -30.0f}}));
  ASSERT_EQ(region.FitPeaks(below.get()), 0);
  ASSERT_EQ(region.FitPeaks(above.get()), 0);
  ASSERT_EQ(region.FindPeaks(kScale), 0);
  EXPECT_FLOAT_EQ(region.densityCurve.GetValue(0.1), 2.0f);
  ASSERT_EQ(region.peakCount, 1);
  EXPECT_NEAR(region.peaks[0].frequency, 1000.0f, 0.1);
  EXPECT_FLOAT_EQ(region.peaks[0].density, 1.0f);
  for (int32_t i = 0; i < region.densityCurve.GetPointCount(); ++i) {
    EXPECT_TRUE(std::isfinite(region.densityCurve.PointAt(i).value));
  }
}

// ---- start and end ----------------------------------------------------------------------------------

struct StartEndCase {
  const char* name;
  double duration;
  std::vector<std::pair<double, float>> frames;  // time, level (NaN: no feature block)
  double start;
  double end;
};

TEST(RegionAnalysis, StartAndEndAreEstimatedFromTheDurationAndTheLevelsAtTheEnd) {
  const float none = std::numeric_limits<float>::quiet_NaN();
  auto grid = [none](int n, double step, float level) {
    std::vector<std::pair<double, float>> frames;
    for (int i = 0; i < n; ++i) frames.emplace_back(i * step, level);
    return frames;
  };
  std::vector<StartEndCase> cases = {
      {"short region ends at its last frame", 0.01, {{0.0, none}, {0.004, none}, {0.008, none}}, 0.0, 0.008},
      {"short region without frames", 0.01, {}, 0.0, 0.0},
      // Walking back more than 0.1 s from the end puts the end 0.05 s before it; start 0.2 s earlier.
      {"long region without levels", 1.0, grid(101, 0.01, none), 0.75, 0.95},
      {"shorter region starts 0.08 s earlier", 0.3, grid(4, 0.1, none), 0.17, 0.25},
      {"too short a span falls back to frame 0", 0.03, {{0.0, none}, {0.03, none}}, 0.0, 0.0},
      {"too short a span falls back to frame n - 4", 0.03, grid(6, 0.006, none), 0.0, 0.012},
      {"two frames are not walked", 0.3, {{0.0, -10.0f}, {0.3, -40.0f}}, 0.22, 0.3},
  };
  // The end lies at the last frame more than 10 dB above the final frame (exactly 10 dB is not enough).
  StartEndCase levels{"level 10 dB above the last frame", 1.0, grid(101, 0.01, -40.0f), 0.75, 0.95};
  levels.frames[98].second = -30.0f;
  levels.frames[96].second = -25.0f;
  levels.frames[93].second = -20.0f;
  levels.start = 0.76;
  levels.end = 0.96;
  cases.push_back(levels);
  StartEndCase early = levels;
  early.name = "level rule before the time rule";
  early.duration = 0.4;
  early.frames = grid(41, 0.01, -40.0f);
  early.frames[36].second = -29.0f;
  early.start = 0.28;
  early.end = 0.36;
  cases.push_back(early);

  for (const StartEndCase& c : cases) {
    CSMSRegion region;
    for (const auto& [time, level] : c.frames) {
      region.AddFrame(std::isnan(level) ? NewFrame(time) : LevelFrame(time, level));
    }
    region.duration = c.duration;
    ASSERT_EQ(region.EstimateStartEnd(), 0);
    EXPECT_NEAR(region.statistics.startTime, c.start, 1e-9) << c.name;
    EXPECT_NEAR(region.statistics.endTime, c.end, 1e-9) << c.name;
  }
}

}  // namespace
}  // namespace TKZ5
