#include "synth/instance/vibrato.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/instance_fixture.h"
#include "sms/region.h"
#include "voicedb/unit_families.h"
#include "voicedb/voice.h"

namespace TKZ5 {
namespace {

constexpr double kPeriod = 256.0 / 44100.0;

class VibratoTest : public test::InstanceFixture {
 protected:
  static CDBSinger* Common() { return registry_->FindCommonSingerById(0, 0); }
  static std::vector<float> SamplesOf(const CEnvelope& curve) {
    return std::vector<float>(curve.Samples(), curve.Samples() + curve.GetSampleCount());
  }
};

TEST_F(VibratoTest, ASectionIsDecodedOnceAndItsMarksMadeRelative) {
  CSynVVibrato vibrato;
  vibrato.Bind(registry_, nullptr, kPeriod);
  EXPECT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 3), 1);  // no such section type
  EXPECT_EQ(vibrato.SelectVibrato(0, 0, "nonesuch", 0, 0.0f, 1), 1);
  EXPECT_EQ(vibrato.Singer(), Common());  // the keys found the common singer
  ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 1), 0);
  EXPECT_EQ(vibrato.CurrentType(), 1);
  ASSERT_NE(vibrato.Region(1), nullptr);
  EXPECT_GT(vibrato.Region(1)->FrameCount(), 40);
  const CEnvelope& marks = vibrato.TimeMap();
  ASSERT_GE(marks.GetSampleCount(), 3);
  // Marks from the section's start, one per half cycle of the 5.5 Hz swing.
  EXPECT_NEAR(marks.Samples()[2] - marks.Samples()[1], 1.0 / 11.0, 1e-4);
  EXPECT_LT(marks.Samples()[1], 0.25f);
  // The pitch centre of a swing around 0 cents lies near 0; the gain centre near the held gain.
  EXPECT_NEAR(vibrato.PitchCentre().GetValue(0.5), 0.0f, 10.0f);

  // Stepping, then asking again for the same section: nothing is decoded again and playback goes on.
  float value = 0.0f;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(vibrato.ComputeValue(1.0f, 5.5f, &value), 0);
  const float fraction = vibrato.Fraction();
  const int32_t interval = vibrato.IntervalIndex();
  EXPECT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 1), 0);
  EXPECT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 30.0f, 1), 0);  // nearest section is the same
  EXPECT_EQ(vibrato.Fraction(), fraction);
  EXPECT_EQ(vibrato.IntervalIndex(), interval);
  EXPECT_EQ(vibrato.DecodedCount(), 1u);
  // A stopped vibrato has no current section and produces nothing until selected again.
  vibrato.StopPlayback();
  EXPECT_EQ(vibrato.ComputeValue(1.0f, 5.5f, &value), 1);
  EXPECT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 1), 0);
  EXPECT_EQ(vibrato.ComputeValue(1.0f, 5.5f, &value), 0);
}

// A section is read once for every vibrato that plays it: a second engine's vibrato plays the region the
// first one read, the same frames.
TEST_F(VibratoTest, VibratosShareTheRegionsTheyRead) {
  CSynVVibrato first;
  CSynVVibrato second;
  first.Bind(registry_, Common(), kPeriod);
  second.Bind(registry_, Common(), kPeriod);
  ASSERT_EQ(first.SelectVibrato(0, 0, "normal", 0, 0.0f, 1), 0);
  ASSERT_EQ(second.SelectVibrato(0, 0, "normal", 0, 0.0f, 1), 0);
  ASSERT_NE(first.Region(1), nullptr);
  EXPECT_EQ(second.Region(1), first.Region(1));
  EXPECT_EQ(second.DecodedCount(), 1u);
  // Both play it alike.
  for (int i = 0; i < 20; ++i) {
    float a = 0.0f, b = 0.0f;
    ASSERT_EQ(first.ComputeValue(1.0f, 5.5f, &a), 0);
    ASSERT_EQ(second.ComputeValue(1.0f, 5.5f, &b), 0);
    EXPECT_EQ(a, b) << i;
  }
}

// Preloading a vibrato type reads every section of it at once: a later selection of any of them, at
// any pitch, reads nothing more and plays exactly what a vibrato without the preload plays.
TEST_F(VibratoTest, APreloadReadsEverySectionOfTheTypeAndChangesNothingPlayed) {
  const auto* voice = dynamic_cast<const CDBVoice*>(Common()->FindChild("voice"));
  ASSERT_NE(voice, nullptr);
  const CDBVVibratoPhU* unit = voice->FindVibratoUnit("normal", 0);
  ASSERT_NE(unit, nullptr);
  const int sections = unit->CountSectionsOfType(1);
  ASSERT_GE(sections, 2);
  std::vector<int> parts(static_cast<size_t>(sections));
  std::vector<int> indexes(static_cast<size_t>(sections));
  ASSERT_EQ(unit->ListSectionsOfType(1, parts.data(), indexes.data()), sections);

  CSynVVibrato preloaded;
  CSynVVibrato plain;
  preloaded.Bind(registry_, Common(), kPeriod);
  plain.Bind(registry_, Common(), kPeriod);
  preloaded.Preload(0, 0, "normal", 1);
  EXPECT_EQ(preloaded.DecodedCount(), static_cast<size_t>(sections));
  EXPECT_EQ(preloaded.CurrentType(), -1);  // nothing selected
  preloaded.Preload(0, 0, "nonesuch", 1);  // no such vibrato: nothing read
  EXPECT_EQ(preloaded.DecodedCount(), static_cast<size_t>(sections));
  for (int s = 0; s < sections; ++s) {
    float position = 0.0f;
    ASSERT_EQ(unit->GetSectionPosition(parts[static_cast<size_t>(s)], indexes[static_cast<size_t>(s)], &position), 0);
    SCOPED_TRACE(position);
    ASSERT_EQ(preloaded.SelectVibrato(0, 0, "normal", 0, position, 1), 0);
    ASSERT_EQ(plain.SelectVibrato(0, 0, "normal", 0, position, 1), 0);
    EXPECT_EQ(preloaded.DecodedCount(), static_cast<size_t>(sections));
    EXPECT_EQ(preloaded.Region(1), plain.Region(1));
    EXPECT_EQ(SamplesOf(preloaded.TimeMap()), SamplesOf(plain.TimeMap()));
    for (int i = 0; i < 30; ++i) {
      float a = 0.0f, b = 0.0f;
      ASSERT_EQ(preloaded.ComputeValue(1.0f, 5.5f, &a), 0);
      ASSERT_EQ(plain.ComputeValue(1.0f, 5.5f, &b), 0);
      ASSERT_EQ(a, b) << i;
    }
  }
}

TEST_F(VibratoTest, ABodyTurnsAtItsLastMarkWhileAnAttackRunsOn) {
  for (uint8_t type : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(type));
    CSynVVibrato vibrato;
    vibrato.Bind(registry_, Common(), kPeriod);
    ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, type), 0);
    const CEnvelope& marks = vibrato.TimeMap();
    const float last = marks.Samples()[marks.GetSampleCount() - 1];
    bool turned = false;
    double previous = -1.0;
    int32_t direction = 0;
    for (int i = 0; i < 400; ++i) {
      float value = 0.0f;
      ASSERT_EQ(vibrato.ComputeValue(1.0f, 5.5f, &value), 0);
      const double t = vibrato.LastTime();
      if (type == 1) {
        ASSERT_LE(t, last + 1e-6) << i;
        // Forward and back the position moves one frame's step at a time (it stays on the turning frame).
        const bool turning = vibrato.Direction() != direction;
        if (previous >= 0.0) {
          ASSERT_NEAR(std::fabs(t - previous), turning ? 0.0 : 5.5 * kPeriod, 1e-4) << i;
        }
      }
      turned = turned || vibrato.Direction() == 1;
      direction = vibrato.Direction();
      previous = t;
    }
    EXPECT_EQ(turned, type == 1);
  }
}

TEST_F(VibratoTest, ARateAtOrBelowZeroStillAdvances) {
  CSynVVibrato vibrato;
  vibrato.Bind(registry_, Common(), kPeriod);
  ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 1), 0);
  float value = 0.0f;
  ASSERT_EQ(vibrato.ComputeValue(1.0f, 0.0f, &value), 0);
  const double first = vibrato.LastTime();
  ASSERT_EQ(vibrato.ComputeValue(1.0f, -3.0f, &value), 0);
  EXPECT_NEAR(vibrato.LastTime() - first, 0.001 * kPeriod, 1e-7);
}

TEST_F(VibratoTest, ASectionWithFewerThanThreeMarksIsRefused) {
  auto* voice = dynamic_cast<CDBVoice*>(Common()->FindChild("voice"));
  CDBVVibratoPhUPart* part = nullptr;
  int index = -1;
  ASSERT_EQ(voice->FindVibrato("extreme", 0, 0.0f, 2, &part, &index), 0);
  CDBVVibratoSection& section = *part->SectionAt(index);
  CEnvelope kept;
  section.envelope->CopyTo(kept);
  section.envelope->Setup(tkz::kEnvelopeSamples, 1, 1, -FLT_MAX, FLT_MAX, 0.0f, 2, 0, 0);
  CSynVVibrato vibrato;
  vibrato.Bind(registry_, Common(), kPeriod);
  EXPECT_EQ(vibrato.SelectVibrato(0, 0, "extreme", 0, 0.0f, 2), 1);
  float value = 0.0f;
  EXPECT_EQ(vibrato.ComputeValue(1.0f, 5.5f, &value), 1);
  EXPECT_EQ(value, 0.0f);
  kept.CopyTo(*section.envelope);
  EXPECT_EQ(vibrato.SelectVibrato(0, 0, "extreme", 0, 0.0f, 2), 0);
}

TEST_F(VibratoTest, TheInstanceFadesItsVibratoInFromItsOnset) {
  SynthInstance instance(registry_, nullptr);
  Begin(instance);
  // Loading the voice decoded every body section of both vibrato entries, whatever pitch a note sings.
  const auto* voice = dynamic_cast<const CDBVoice*>(Common()->FindChild("voice"));
  ASSERT_NE(voice, nullptr);
  size_t bodies = 0;
  for (const char* name : {"normal", "extreme"}) {
    const CDBVVibratoPhU* unit = voice->FindVibratoUnit(name, 0);
    ASSERT_NE(unit, nullptr) << name;
    bodies += static_cast<size_t>(unit->CountSectionsOfType(1));
  }
  EXPECT_GE(bodies, 3u);
  EXPECT_EQ(instance.GetVibrato().DecodedCount(), bodies);
  Place(instance, 200, "a");
  TrackTimeline& timeline = *instance.GetTimeline();
  timeline.SetCurveDefault(3, 1.0f);   // depth
  timeline.SetCurveDefault(4, 5.5f);   // rate
  timeline.SetCurveDefault(8, 1.0f);   // vibrato entry 1: "normal"
  float largest = 0.0f;
  float largestEarly = 0.0f;
  for (int n = 0; n < 200; ++n) {
    float value = 0.0f;
    ASSERT_TRUE(instance.ComputeVibratoValue(n, *timeline.FrameParamsAt(n), &value)) << n;
    if (n == 0) {
      EXPECT_EQ(value, 0.0f);  // faded in from its onset
    }
    const double t = n * kPeriod;
    if (t < 0.05) largestEarly = std::max(largestEarly, std::fabs(value));
    if (t > 0.5) largest = std::max(largest, std::fabs(value));
    ASSERT_EQ(instance.StepWithoutAudio(MidiEventList{0, nullptr}, nullptr), 0);
  }
  // The recorded swing is 50 cents at its peak.
  EXPECT_GT(largest, 35.0f);
  EXPECT_LT(largest, 60.0f);
  EXPECT_LT(largestEarly, 50.0f * 0.05f / 0.35f + 1.0f);
  // Without an id there is no vibrato: the onset follows.
  timeline.SetCurveDefault(8, 0.0f);
  float value = 1.0f;
  EXPECT_FALSE(instance.ComputeVibratoValue(200, *timeline.FrameParamsAt(200), &value));
  EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(instance.GetVibrato().CurrentType(), -1);
}

}  // namespace
}  // namespace TKZ5

namespace TKZ5 {
namespace {

std::vector<float> Marks(const CSynVVibrato& vibrato) {
  const CEnvelope& map = vibrato.TimeMap();
  return std::vector<float>(map.Samples(), map.Samples() + map.GetSampleCount());
}

// One time map serves every section type: going back to a section selected before takes its marks again.
TEST_F(VibratoTest, ReturningToASectionTypeTakesItsMarksAgain) {
  CSynVVibrato vibrato;
  vibrato.Bind(registry_, Common(), kPeriod);
  ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 1), 0);
  const std::vector<float> body = Marks(vibrato);
  ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 0), 0);
  ASSERT_NE(Marks(vibrato), body);
  for (float pitch : {0.0f, 30.0f}) {  // the exact position and merely the nearest section
    ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 0), 0);
    ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, pitch, 1), 0);
    EXPECT_EQ(Marks(vibrato), body) << pitch;
  }
  EXPECT_EQ(vibrato.DecodedCount(), 2u);
}

// A vibrato that stops (also while a body plays back) and starts again plays its section from the start.
TEST_F(VibratoTest, ARestartAfterAStopPlaysFromTheStart) {
  for (float pitch : {0.0f, 30.0f}) {
    SCOPED_TRACE(pitch);
    CSynVVibrato vibrato;
    vibrato.Bind(registry_, Common(), kPeriod);
    ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, 0.0f, 1), 0);
    float value = 0.0f;
    for (int i = 0; i < 400 && vibrato.Direction() == 0; ++i) ASSERT_EQ(vibrato.ComputeValue(1.0f, 5.5f, &value), 0);
    ASSERT_EQ(vibrato.Direction(), 1);
    vibrato.StopPlayback();
    ASSERT_EQ(vibrato.SelectVibrato(0, 0, "normal", 0, pitch, 1), 0);
    ASSERT_EQ(vibrato.ComputeValue(1.0f, 5.5f, &value), 0);
    EXPECT_EQ(vibrato.Direction(), 0);
    EXPECT_NEAR(vibrato.LastTime(), vibrato.TimeMap().Samples()[1] + 5.5 * kPeriod, 1e-4);
  }
}

}  // namespace
}  // namespace TKZ5
