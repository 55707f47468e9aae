#include "npw/analysis/candidate_f0_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "f0_pipeline.h"
#include "f0_signals.h"
#include "npw/analysis/frame_slot.h"
#include "npw/sms/frame_layout.h"

namespace {

struct Peak {
  float frequency;
  float level;
};

// Harmonics of f0 below 5 kHz falling 3 dB per harmonic from -20 dB.
std::vector<Peak> Harmonics(float f0, int count = 30) {
  std::vector<Peak> peaks;
  for (int h = 1; h <= count && h * f0 < 5000.0f; ++h) peaks.push_back({h * f0, -20.0f - 3.0f * (h - 1)});
  return peaks;
}

// The slots of a driver that keeps delay + 1 frames, the newest last; every step moves them one place.
struct MiniDriver {
  CandidateF0Tracker tracker;
  std::vector<FrameSlot> slots;
  TrackerControls controls;
  double time = 0.0;

  explicit MiniDriver(const TrackerSettings& settings = {}) : tracker(settings, 44100.0f) {
    slots = std::vector<FrameSlot>(tracker.Delay() + 1);
  }

  FrameSlot& Newest() { return slots.back(); }

  // One frame with these peaks (each with a continuation count of 4) and voiced-looking features;
  // returns the final pitch the tracker hands out.
  float Step(const std::vector<Peak>& peaks, float crossings = 0.05f) {
    std::rotate(slots.begin(), slots.begin() + 1, slots.end());
    FrameSlot& s = Newest();
    s.frame->time = time;
    s.frame->mask = 0;
    s.frame->pitch = 0.0f;
    s.frame->featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
    s.frame->featureBlock->Word(1) = crossings;
    s.frame->featureBlock->Word(2) = 0.1f;
    s.frame->featureBlock->Word(3) = 0.01f;
    s.peaks.count = static_cast<int>(peaks.size());
    for (size_t i = 0; i < peaks.size(); ++i)
      s.peaks.table[i] = NPW::SpectralPeak{peaks[i].frequency, peaks[i].level, 0.0f, 4, 0};
    s.binCount = 1024;
    std::fill(s.power.get(), s.power.get() + 1025, 1.0f);
    float out = -1.0f;
    tracker.Process(slots.data(), &out, time, controls);
    time += 512.0 / 44100.0;
    return out;
  }
};

TEST(CandidateF0Tracker, FollowsTheFundamentalOfHarmonicPeaks) {
  for (float f0 : {90.0f, 110.0f, 220.0f, 330.0f, 440.0f, 700.0f}) {
    MiniDriver d;
    float pitch = 0.0f;
    for (int i = 0; i < 8; ++i) pitch = d.Step(Harmonics(f0));
    EXPECT_NEAR(pitch, f0, 0.01f * f0) << f0;
    EXPECT_EQ(d.slots[0].frame->pitch, pitch);
    EXPECT_TRUE(d.slots[0].frame->mask & NPW::FrameBits::Pitch);
  }
}

// Real spectra and peaks of sung-like tones (a 4097-sample window, the frame features of the input).
// Above about 400 Hz the curvature-change gate (feature word 2 above 0.37 with channel 23 set) turns
// these bright tones unvoiced, so the tones scored here stay below it.
TEST(CandidateF0Tracker, TracksSungLikeTonesThroughAFramePipeline) {
  for (const char* name : {"steady110", "steady220", "vibrato"}) {
    const F0Signal signal = MakeF0Signal(name);
    FramePipeline pipeline(1, 44100.0f);
    const F0Score score = ScoreF0(signal, pipeline.Run(signal.samples), FramePipeline::kHop);
    EXPECT_LE(score.grossPercent, 2.0) << name;
    EXPECT_LE(score.cents, 10.0) << name;
  }
}

TEST(CandidateF0Tracker, MismatchErrorPrefersTheTrueFundamentalToItsOctaves) {
  MiniDriver d;
  d.Step(Harmonics(200.0f));
  ASSERT_GT(d.tracker.itemCount, 5);
  const float loudest = d.tracker.LoudestItemLevel(nullptr);
  auto error = [&](float f) {
    TrackerCandidate c{f, 0.0f};
    d.tracker.MismatchError(&c, loudest);
    return c.error;
  };
  EXPECT_LT(error(200.0f), error(100.0f));
  EXPECT_LT(error(200.0f), error(400.0f));
  EXPECT_LT(error(200.0f), error(210.0f));
  EXPECT_LT(error(200.0f), 0.5f);
}

TEST(CandidateF0Tracker, SwitchedOffWritesChannelThirteenDelayedByTheLookahead) {
  MiniDriver d;
  d.controls.enabled = 0.0f;
  d.controls.fallbackF0 = 123.0f;
  d.Step(Harmonics(220.0f));
  EXPECT_EQ(d.tracker.candidateCount, 0);  // no search ran
  d.controls.fallbackF0 = 150.0f;
  // The frame analysed with 123 Hz becomes final one frame later, whatever channel 13 says now.
  EXPECT_EQ(d.Step(Harmonics(220.0f)), 123.0f);
  EXPECT_EQ(d.Step(Harmonics(220.0f)), 150.0f);
  EXPECT_EQ(d.tracker.fallbackF0, 150.0f);
}

TEST(CandidateF0Tracker, FramesWithoutUsablePeaksAreUnvoiced) {
  struct Case {
    const char* name;
    std::vector<Peak> peaks;
  };
  const std::vector<Case> cases = {
      {"no peaks", {}},
      {"all below the lower bound", {{20.0f, -20.0f}, {30.0f, -25.0f}}},
      {"all above the item ceiling", {{6000.0f, -20.0f}, {6400.0f, -25.0f}}},
  };
  for (const Case& c : cases) {
    MiniDriver d;
    for (int i = 0; i < 3; ++i) d.Step(Harmonics(220.0f));
    d.Step(c.peaks);
    EXPECT_EQ(d.tracker.History(d.tracker.HistoryLength() - 2).pitch, 0.0f) << c.name;
    // A one-frame gap between voiced frames within 10 % of each other is filled with their mean.
    EXPECT_EQ(d.Step(Harmonics(220.0f)), 220.0f) << c.name;
  }
}

TEST(CandidateF0Tracker, ASingleCandidateFillsTheThreeBestAndIsChosen) {
  TrackerSettings settings;
  settings.minF0 = 150.0f;
  settings.maxF0 = 250.0f;
  settings.defaultF0 = 0.0f;  // the prediction fails the bounds
  MiniDriver d(settings);
  d.Step({{200.0f, -20.0f}});
  EXPECT_EQ(d.tracker.candidateCount, 3);
  const TrackerRecord& r = d.tracker.History(d.tracker.HistoryLength() - 2);
  for (const TrackerCandidate& c : r.best) EXPECT_EQ(c.frequency, r.best[0].frequency);
  EXPECT_NEAR(r.best[0].frequency, 200.0f, 4.0f);
  EXPECT_EQ(r.pitch, r.best[0].frequency);
}

TEST(CandidateF0Tracker, FrameBIsProvisionalEvenWhenTheFrameTurnsOutUnvoiced) {
  MiniDriver d;
  d.controls.errorLimit = -1.0f;  // every error is too large: unvoiced
  d.Step(Harmonics(220.0f));
  // The newest frame (B) carries the best candidate; its final value is 0.
  EXPECT_NEAR(d.slots[1].frame->pitch, 220.0f, 3.0f);
  EXPECT_EQ(d.Step(Harmonics(220.0f)), 0.0f);
  EXPECT_EQ(d.slots[0].frame->pitch, 0.0f);
}

TEST(CandidateF0Tracker, PostProcessingFillsGapsAndRemovesOctaveJumps) {
  struct Case {
    const char* name;
    std::vector<float> pitches;  // oldest first
    int voicedRun;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"one-frame gap within 10 %", {0, 0, 0, 200, 0, 210}, 3, {0, 0, 0, 200, 205, 210}},
      {"gap between distant pitches stays", {0, 0, 0, 200, 0, 300}, 3, {0, 0, 0, 200, 0, 300}},
      {"octave jump in a stable run", {200, 200, 200, 200, 400, 202}, 5, {200, 200, 200, 200, 201, 202}},
      {"voiced frame before a long unvoiced run", {0, 0, 0, 200, 200, 0}, -3, {0, 0, 0, 200, 0, 0}},
  };
  for (const Case& c : cases) {
    MiniDriver d;
    std::vector<TrackerRecord> records(c.pitches.size());
    for (size_t i = 0; i < records.size(); ++i) records[i].pitch = c.pitches[i];
    d.tracker.voicedRun = c.voicedRun;
    d.tracker.PostProcess(records.data(), static_cast<int>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) EXPECT_FLOAT_EQ(records[i].pitch, c.expected[i]) << c.name << " " << i;
  }
}

TEST(CandidateF0Tracker, ExtendedRulesDelayTheFinalPitchByFiveFrames) {
  TrackerSettings settings;
  settings.extendedPost = 1;
  MiniDriver d(settings);
  EXPECT_EQ(d.tracker.Lookahead(), 5);
  EXPECT_EQ(d.tracker.Delay(), 5);
  ASSERT_EQ(d.slots.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.Step(Harmonics(220.0f)), 0.0f) << i;
  // The first frame was analysed five steps ago; it is now slots[0] and gets its final pitch.
  const float pitch = d.Step(Harmonics(220.0f));
  EXPECT_NEAR(pitch, 220.0f, 3.0f);
  EXPECT_EQ(d.slots[0].frame->time, 0.0);
}

TEST(CandidateF0Tracker, ExtendedRulesClearAShortRunThatLeapsAnOctave) {
  MiniDriver d;
  d.tracker.extendedPost = 1;
  // F6 = 0, F5 .. F2 voiced with a leap of more than 400 cents, F1 = 0: the run is cleared.
  std::vector<TrackerRecord> records(6);
  const float pitches[] = {0, 200, 200, 420, 420, 0};
  for (int i = 0; i < 6; ++i) records[i].pitch = pitches[i];
  d.tracker.PostProcess(records.data(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(records[i].pitch, 0.0f) << i;
}

TEST(CandidateF0Tracker, TraceWritesOneLinePerSearch) {
  MiniDriver d;
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  d.tracker.AttachTrace(stream);
  d.Step(Harmonics(220.0f));
  d.Step(Harmonics(220.0f));
  std::rewind(stream);
  char line[256];
  int lines = 0;
  const std::regex format(R"(\d+\.\d{3}\t\t(\d+\.\d{3}=-?\d+\.\d{3}\t){2}\d+\.\d{3}=-?\d+\.\d{3}\n)");
  while (std::fgets(line, sizeof line, stream) != nullptr) {
    EXPECT_TRUE(std::regex_match(std::string(line), format)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 2);
  std::fclose(stream);
}

TEST(CandidateF0Tracker, HoldTakesASnapshotAndRestoresTheHistory) {
  TrackerSettings settings;
  settings.holdEnabled = 1;
  settings.holdFrames = 3;
  MiniDriver d(settings);
  EXPECT_EQ(d.tracker.Delay(), 4);
  int steps = 0;
  while (!d.tracker.snapshotActive && steps < 12) {
    d.Step(Harmonics(220.0f));
    ++steps;
  }
  ASSERT_TRUE(d.tracker.snapshotActive);
  const float savedTrend = d.tracker.savedTrendF0;
  EXPECT_GT(d.tracker.trendF0, 0.0f);
  // Re-tracking: the driver runs the held frames again; their pitches follow the trend.
  float out = -1.0f;
  for (FrameSlot& s : d.slots)
    if (!s.HoldsFrame()) s.frame->time = 0.0;
  for (int i = 0; i < 3; ++i) d.tracker.Process(d.slots.data(), &out, 0.0, d.controls);
  EXPECT_EQ(out, d.tracker.fallbackF0);
  EXPECT_NEAR(d.slots[0].frame->pitch, 220.0f, 3.0f);
  d.tracker.EndSnapshot();
  EXPECT_FALSE(d.tracker.snapshotActive);
  EXPECT_EQ(d.tracker.voicedRun, 3);
  EXPECT_EQ(d.tracker.trendF0, savedTrend);
  EXPECT_NEAR(d.Step(Harmonics(220.0f)), 220.0f, 3.0f);
}

TEST(CandidateF0Tracker, SmallHelpers) {
  EXPECT_EQ(RoundToHarmonic(430.0f, 100.0f), 400.0f);
  EXPECT_EQ(RoundToHarmonic(450.0f, 100.0f), 500.0f);
  EXPECT_EQ(RoundToHarmonic(10.0f, 100.0f), 100.0f);  // at least the first harmonic
  MiniDriver d;
  for (float f : {100.0f, 200.0f, 300.0f, 250.0f}) d.tracker.AddCandidate(f);
  EXPECT_EQ(d.tracker.NearestCandidateFrom(290.0f, 0), 2);
  EXPECT_EQ(d.tracker.NearestCandidateFrom(90.0f, 0), 0);
  EXPECT_EQ(d.tracker.NearestCandidateFrom(1e9f, 0), -1);  // the first distance is not below 1e8
  EXPECT_EQ(d.tracker.NearestCandidateFrom(240.0f, 3), 3);
  EXPECT_EQ(d.tracker.NearestCandidateFrom(240.0f, 4), 4);  // past the list: the start
}

TEST(CandidateF0Tracker, NonFinitePeaksAndSpectraGiveZeroOrAFinitePitch) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<Peak>> inputs = {
      {{nan, -20.0f}, {440.0f, nan}, {660.0f, -30.0f}},
      {{220.0f, inf}, {440.0f, -inf}, {inf, -20.0f}},
      {{-100.0f, -20.0f}, {0.0f, -20.0f}, {220.0f, -20.0f}},
  };
  for (const auto& peaks : inputs) {
    MiniDriver d;
    d.tracker.extendedPost = 1;
    for (int i = 0; i < 6; ++i) {
      const float pitch = d.Step(peaks);
      EXPECT_TRUE(std::isfinite(pitch));
      EXPECT_GE(pitch, 0.0f);
    }
    std::fill(d.Newest().power.get(), d.Newest().power.get() + 1025, nan);
    float out = -1.0f;
    d.tracker.Process(d.slots.data(), &out, 0.0, d.controls);
    EXPECT_TRUE(std::isfinite(out));
  }
}

}  // namespace
