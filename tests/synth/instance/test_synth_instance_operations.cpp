// The instance's stand-alone steps, each called on an instance that has rendered a sung note, checked
// against the rule computed here from the frames the instance holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "api/output_block.h"
#include "synth/units/frame_read_settings.h"
#include "synth/instance_fixture.h"
#include "synth/units/unit_frame_reader.h"
#include "synth/units/unit_transition.h"

namespace TKZ5 {
namespace {

using test::InstanceFixture;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = kTwoPi / 2.0;
const MidiEventList kNoEvents{0, nullptr};

class InstanceOperationsTest : public InstanceFixture {
 protected:
  // A started sequenced instance that has rendered `frames` frames of a held "a".
  static void Sing(SynthInstance& instance, int frames) {
    Begin(instance);
    Place(instance, 40, "a");
    OutputBlock block;
    for (int n = 0; n < frames; ++n) ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  }

  static std::vector<float> Phases(const CSMSFrame& frame) {
    return std::vector<float>(frame.peakPhases.data(), frame.peakPhases.data() + frame.peakCount);
  }

  // Walks the output frame's peaks after an offset step: from the first peak above half the rate on, and
  // at 0 Hz, the phases must be as they were; below it `check(i, f, phase before)` judges the new phase
  // and says whether the peak moved. Returns how many moved.
  template <class Check>
  static int CheckPhasesBelowHalfTheRate(const CSMSFrame& frame, const std::vector<float>& before, double half, Check check) {
    int moved = 0;
    bool above = false;
    for (int i = 0; i < frame.peakCount; ++i) {
      SCOPED_TRACE(i);
      const double f = frame.peakFrequencies[i];
      above = above || f > half;
      if (above || f <= 0.0) {
        EXPECT_EQ(frame.peakPhases[i], before[static_cast<size_t>(i)]);
        continue;
      }
      if (check(i, f, double{before[static_cast<size_t>(i)]})) ++moved;
    }
    return moved;
  }

  static double Wrap(double phase) {
    phase = std::fmod(phase, kTwoPi);
    return phase < 0.0 ? phase + kTwoPi : phase;
  }
};

TEST_F(InstanceOperationsTest, ResetReadDetailReturnsToTheMiddleRecord) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance, 2);
  const PlayParameters coarsest{{0, 0, 2}};
  ASSERT_EQ(instance.SetScoreRecord(coarsest, 4), 0);
  ASSERT_EQ(instance.GetReadDetailLevel(), 2);
  ASSERT_EQ(instance.GetReader().ReadDetail(), &kFrameReadSettings[2]);

  instance.ResetReadDetail();
  EXPECT_EQ(instance.GetReadDetailLevel(), 1);
  const FrameReadSettings* detail = instance.GetReader().ReadDetail();
  ASSERT_NE(detail, nullptr);
  // The middle record: 0.6 of the half rate, 128 harmonics, residual thinned to every 10th point.
  EXPECT_FLOAT_EQ(detail->detailScale, 0.6f);
  EXPECT_EQ(detail->detailSize, 128);
  EXPECT_EQ(detail->thinEpRResidual, 1);
  EXPECT_EQ(detail->epRResidualFactor, 10);
  EXPECT_EQ(detail->thinFourthEnvelope, 0);
  EXPECT_EQ(detail->fourthEnvelopeFactor, 1);
}

TEST_F(InstanceOperationsTest, PeriodPhaseOffsetsFollowFrequencyPeriodAndPhase) {
  SynthInstance instance(registry_, nullptr);
  Sing(instance, 12);
  const CSMSFrame& frame = instance.GetOutputFrame();
  ASSERT_GT(frame.peakCount, 4);
  const float period = instance.GetPeriod();
  const float phase = instance.GetPeriodPhase();
  ASSERT_GT(period, 0.0f);
  ASSERT_GT(phase, 0.0f);  // a non-zero phase, so every harmonic moves
  const std::vector<float> before = Phases(frame);
  const double half = instance.GetSampleRate() / 2.0;

  instance.AddPeriodPhaseOffsets(1);
  const int moved = CheckPhasesBelowHalfTheRate(frame, before, half, [&](int i, double f, double was) {
    const double expected = Wrap(was + kTwoPi * f * period * phase);
    EXPECT_NEAR(frame.peakPhases[i], expected, 2e-3);
    EXPECT_GE(frame.peakPhases[i], 0.0f);
    EXPECT_LT(frame.peakPhases[i], kTwoPi);
    return std::fabs(frame.peakPhases[i] - was) > 1e-3;
  });
  EXPECT_GT(moved, 4);
}

TEST_F(InstanceOperationsTest, WarpEnvelopeMapsTheOutputResonancesOntoThePairFrames) {
  // Four frames before a join from a held "a" into a unit that starts on "i": the join has moved the
  // output frame's resonances part of the way toward the "i", while the first pair frame holds the "a"
  // as read.
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  Place(instance, 100, "a");
  Place(instance, 40, "i", "a");
  instance.GetSequencer().delay = 290;  // joins 50 frames ahead are prepared
  OutputBlock block;
  for (int n = 0; n < 96; ++n) ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  const CSMSFrame& output = instance.GetOutputFrame();
  const CSMSFrame& pair = instance.GetReader().FirstPairFrame();
  ASSERT_NE(output.mask & FrameBits::kResonanceList, 0u);
  ASSERT_NE(pair.mask & FrameBits::kResonanceList, 0u);
  const int n = std::min(output.resonanceCount, pair.resonanceCount);
  ASSERT_GT(n, 1);
  double moved = 0.0;
  for (int i = 0; i < n; ++i) moved = std::max(moved, std::fabs(output.resonances[i]->frequency - pair.resonances[i]->frequency));
  ASSERT_GT(moved, 10.0);  // Hz: the map is not the identity
  const double half = instance.GetSampleRate() / 2.0;

  // A zero flag leaves the map as the instance built it.
  const CEnvelope& map = instance.GetFrequencyMap();
  const int pointsBefore = map.GetPointCount();
  instance.BuildWarpEnvelope(0);
  EXPECT_EQ(map.GetPointCount(), pointsBefore);

  instance.BuildWarpEnvelope(1);
  EXPECT_EQ(map.GetValue(0.0), 0.0f);
  EXPECT_EQ(map.GetValue(1.0), 1.0f);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const double x = output.resonances[i]->frequency / half;
    EXPECT_NEAR(map.GetValue(x), pair.resonances[i]->frequency / half, 1e-5);
  }
  // Between two mapped resonances the map is the straight line through them.
  const double x0 = output.resonances[0]->frequency / half;
  const double x1 = output.resonances[1]->frequency / half;
  const double y0 = pair.resonances[0]->frequency / half;
  const double y1 = pair.resonances[1]->frequency / half;
  ASSERT_LT(x0, x1);
  EXPECT_NEAR(map.GetValue((x0 + x1) / 2.0), (y0 + y1) / 2.0, 1e-5);
}

TEST_F(InstanceOperationsTest, PhaseCurveOffsetsReadTheNearerPairFrameThroughTheMap) {
  SynthInstance instance(registry_, nullptr);
  Sing(instance, 12);
  instance.BuildWarpEnvelope(1);  // a map that is not the identity
  const CSMSFrame& frame = instance.GetOutputFrame();
  UnitFrameReader& reader = instance.GetReader();
  const CSMSFrame& pair = reader.pairFraction <= 0.5f ? reader.FirstPairFrame() : reader.SecondPairFrame();
  ASSERT_NE(pair.mask & FrameBits::kFourthEnvelope, 0u);
  ASSERT_NE(pair.fourthEnvelope, nullptr);
  ASSERT_GT(frame.peakCount, 4);
  const std::vector<float> before = Phases(frame);
  const double half = instance.GetSampleRate() / 2.0;
  const CEnvelope& map = instance.GetFrequencyMap();

  instance.AddPhaseCurveOffsets(1);
  const int moved = CheckPhasesBelowHalfTheRate(frame, before, half, [&](int i, double f, double was) {
    const double added = Wrap(pair.fourthEnvelope->GetValue(map.GetValue(f / half)));
    // The added value lies in 0..2 pi; the sum is left unwrapped.
    EXPECT_NEAR(frame.peakPhases[i], was + added, 2e-4);
    return added > 1e-3;
  });
  EXPECT_GT(moved, 0);
}

TEST_F(InstanceOperationsTest, TransitionPhasesCarryThePhaseDifferenceOfAJoinAhead) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  Place(instance, 100, "a");
  NoteEvent* next = Place(instance, 40, "a");
  ASSERT_EQ(next->startFrame, 100);
  instance.GetSequencer().delay = 290;  // joins 50 frames ahead are prepared
  OutputBlock block;
  for (int n = 0; n < 96; ++n) ASSERT_EQ(instance.RenderBlock(kNoEvents, &block, nullptr), 0);
  ASSERT_EQ(instance.GetFrameCounter(), 96);
  const UnitTransition& join = next->transition;
  ASSERT_EQ(join.prepared, 1);
  ASSERT_NE(join.phaseCurveA1, nullptr);
  ASSERT_NE(join.phaseCurveA2, nullptr);
  const CSMSFrame& a = *join.joinFrameA;
  const CSMSFrame& b = *join.joinFrameB;
  const CSMSFrame& frame = instance.GetOutputFrame();
  ASSERT_GT(a.resonanceCount, 0);
  ASSERT_GT(b.resonanceCount, 0);
  ASSERT_GT(frame.resonanceCount, 0);
  instance.BuildWarpEnvelope(1);
  const CEnvelope& map = instance.GetFrequencyMap();
  const std::vector<float> before = Phases(frame);
  const double nyquist = instance.GetSampleRate() / 2.0;

  // Four frames before the join of a stationary unit into a stationary unit, sequenced: the weight is
  // 0.5 x (1 - 4 / 15) and the harmonics are read halfway between the two join frames.
  const double g = 0.5 * (1.0 - 4.0 / 15.0);
  auto near = [](double x, double y) { return y - x > kPi ? y - kTwoPi : (x - y > kPi ? y + kTwoPi : y); };
  std::vector<double> expected(before.begin(), before.end());
  std::vector<double> differences(before.size(), 100.0);
  const int n = std::min({a.peakCount, b.peakCount, frame.peakCount});
  for (int i = 0; i < n; ++i) {
    if (!(frame.peakFrequencies[i] > 0.0f)) continue;
    const double fa = a.peakFrequencies[i];
    const double fb = b.peakFrequencies[i];
    const double f = fa > 0.0 && fb > 0.0 ? 0.5 * (fa + fb) : (fa > 0.0 ? fa : fb);
    if (f <= 0.0) continue;
    if (f > nyquist) break;
    const double t = map.GetValue(f / nyquist);
    const double pa = Wrap(join.phaseCurveA1->GetValue(t));
    const double pb = Wrap(join.phaseCurveA2->GetValue(t));
    const double h = near(pa, pb) - pa;
    differences[static_cast<size_t>(i)] = h;
    expected[static_cast<size_t>(i)] += h * g;
  }

  const FrameSlot& slot = *instance.GetTimeline()->FrameSlotAt(95);
  ASSERT_NE(slot.event, next);
  instance.AlignTransitionPhases(slot);
  int moved = 0;
  for (int i = 0; i < frame.peakCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(frame.peakPhases[i], expected[static_cast<size_t>(i)], 1e-4);
    if (i < n && differences[static_cast<size_t>(i)] != 100.0) {
      EXPECT_NEAR(join.phaseMemory[i], differences[static_cast<size_t>(i)], 1e-5);
    }
    if (std::fabs(frame.peakPhases[i] - before[static_cast<size_t>(i)]) > 1e-3) ++moved;
  }
  EXPECT_GT(moved, 0);

  // Twenty frames before the join the frame lies outside the 15-frame window: nothing changes.
  SynthInstance early(registry_, nullptr);
  Begin(early);
  Place(early, 100, "a");
  Place(early, 40, "a");
  early.GetSequencer().delay = 290;
  for (int n2 = 0; n2 < 80; ++n2) ASSERT_EQ(early.RenderBlock(kNoEvents, &block, nullptr), 0);
  const std::vector<float> untouched = Phases(early.GetOutputFrame());
  early.AlignTransitionPhases(*early.GetTimeline()->FrameSlotAt(79));
  EXPECT_EQ(Phases(early.GetOutputFrame()), untouched);
}

}  // namespace
}  // namespace TKZ5
