#include "npw/analysis/peak_continuation.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/curves/envelope_core.h"
#include "kliv/parameters/synthesis_parameter_set.h"
#include "npw/analysis/frame_slot.h"
#include "npw/base/numeric_routines.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "analysis_settings.h"

namespace {

using analysis_test::SetChannel;

using namespace NPW::FrameBits;
constexpr float kNone = NPW::CSMSFrame::kNoMagnitude;

// A parameter set at 100 frames per second with the given continuation mode and delay channels.
std::unique_ptr<SynthesisParameterSet> Settings(float mode, float minDuration = 0.0f, float maxGap = 0.0f) {
  auto set = std::make_unique<SynthesisParameterSet>();
  set->SetDefaults();
  set->scalars.channel77 = 100.0f;
  SetChannel(*set, 0, mode);
  SetChannel(*set, 6, minDuration);
  SetChannel(*set, 7, maxGap);
  SetChannel(*set, 9, 0.0f);   // no pull towards the written peaks
  SetChannel(*set, 17, 0.0f);  // nor towards the harmonics
  return set;
}

// A slot list of `count` slots, all holding frames 10 ms apart from `start`.
std::vector<FrameSlot> Slots(int count, double start = 0.5) {
  std::vector<FrameSlot> slots(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) slots[static_cast<size_t>(i)].frame->time = start + 0.01 * i;
  return slots;
}

void SetPeaks(FrameSlot& slot, const std::vector<std::pair<float, float>>& peaks, float pitch) {
  slot.peaks.count = static_cast<int>(peaks.size());
  for (size_t k = 0; k < peaks.size(); ++k)
    slot.peaks.table[k] = {peaks[k].first, peaks[k].second, 0.1f * static_cast<float>(k), -1, static_cast<int>(k)};
  slot.frame->pitch = pitch;
  slot.frame->mask |= Pitch;
}

std::vector<std::pair<float, float>> Harmonics(float f0, int count, float level = -20.0f) {
  std::vector<std::pair<float, float>> peaks;
  for (int h = 1; h <= count; ++h) peaks.push_back({f0 * h, level - h});
  return peaks;
}

// Entries of a frame written as an individual track: the magnitudes per entry.
void SetEntries(NPW::CSMSFrame& frame, const std::vector<float>& levels, const std::vector<float>& frequencies) {
  NPW::FrameLayout layout;
  layout.mask = frame.mask | Peaks;
  layout.peaks = static_cast<int32_t>(levels.size());
  frame.Allocate(layout, 1);
  for (size_t i = 0; i < levels.size(); ++i) {
    frame.peakMagnitudes[static_cast<int32_t>(i)] = levels[i];
    frame.peakFrequencies[static_cast<int32_t>(i)] = frequencies[i];
    frame.peakPhases[static_cast<int32_t>(i)] = 0.25f * static_cast<float>(i);
  }
}

TEST(PeakContinuation, DelayAndMaskCurve) {
  auto set = Settings(1.0f, 0.05f, 0.03f);
  PeakContinuation continuation(set.get(), 100.0f);
  EXPECT_EQ(continuation.Delay(), 5);
  EXPECT_FLOAT_EQ(continuation.MaskLevel(0.0), 0.0f);
  EXPECT_FLOAT_EQ(continuation.MaskLevel(1.0), -57.6f);
  EXPECT_FLOAT_EQ(continuation.MaskLevel(3.0), -57.6f);
  EXPECT_NEAR(continuation.MaskLevel(0.5), -8.525f, 1e-4f);
  EXPECT_NEAR(continuation.MaskLevel(2.0 / 9.0), -1.6f, 1e-5f);
}

TEST(PeakContinuation, HarmonicModeFollowsThePitchAndOnlyVoicedFramesGetPeaks) {
  auto set = Settings(1.0f);
  SetChannel(*set, 4, 10.0f);
  PeakContinuation continuation(set.get(), 100.0f);
  auto slots = Slots(1);
  SetPeaks(slots[0], Harmonics(220.0f, 6), 220.0f);
  continuation.Process(slots.data(), 0.5);
  NPW::CSMSFrame& frame = *slots[0].frame;
  ASSERT_EQ(frame.mask & Peaks, Peaks);
  ASSERT_EQ(frame.peakCount, 10);
  for (int i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(frame.peakFrequencies[i], 220.0f * (i + 1)) << i;
    EXPECT_FLOAT_EQ(frame.peakMagnitudes[i], -21.0f - i) << i;
    EXPECT_FLOAT_EQ(frame.peakPhases[i], 0.1f * i) << i;
  }
  // Harmonics without a peak keep the missing value.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(frame.peakMagnitudes[i], kNone) << i;
  EXPECT_TRUE(continuation.Active());

  // An unvoiced frame: no peaks, the guides stop; the next voiced frame starts from the targets.
  auto unvoiced = Slots(1, 0.51);
  SetPeaks(unvoiced[0], Harmonics(220.0f, 6), 0.0f);
  continuation.Process(unvoiced.data(), 0.51);
  EXPECT_EQ(unvoiced[0].frame->mask & Peaks, 0u);
  EXPECT_FALSE(continuation.Active());
  auto voiced = Slots(1, 0.52);
  SetPeaks(voiced[0], Harmonics(300.0f, 3), 300.0f);
  continuation.Process(voiced.data(), 0.52);
  EXPECT_FLOAT_EQ(voiced[0].frame->peakFrequencies[1], 600.0f);
  EXPECT_FLOAT_EQ(continuation.Guide(5).frequency, 0.0f);  // no candidate within its window
}

TEST(PeakContinuation, FreeModeKeepsTheLoudestPeaksAndOneMore) {
  auto set = Settings(2.0f);
  SetChannel(*set, 4, 40.0f);
  SetChannel(*set, 2, 22050.0f);
  PeakContinuation continuation(set.get(), 100.0f);
  auto slots = Slots(1);
  std::vector<std::pair<float, float>> peaks;
  for (int k = 0; k < 60; ++k) peaks.push_back({100.0f + 50.0f * k, -80.0f + static_cast<float>((k * 37) % 60)});
  peaks[3].second = -FLT_MAX;
  SetPeaks(slots[0], peaks, 0.0f);
  continuation.Process(slots.data(), 0.5);
  ASSERT_EQ(slots[0].peaks.count, 41);
  for (int k = 1; k < 41; ++k) EXPECT_GE(slots[0].peaks.table[k - 1].magnitude, slots[0].peaks.table[k].magnitude);
  EXPECT_FLOAT_EQ(slots[0].peaks.table[0].magnitude, -21.0f);
  // Forty guides (channel 4) start on the first forty; the free mode writes peaks of unvoiced frames.
  EXPECT_EQ(continuation.GuideCount(), 40);
  EXPECT_EQ(slots[0].frame->peakCount, 40);

  // Peaks at -FLT_MAX never survive, even with room for all.
  SetChannel(*set, 4, 100.0f);
  auto again = Slots(1, 0.51);
  SetPeaks(again[0], peaks, 0.0f);
  continuation.Process(again.data(), 0.51);
  EXPECT_EQ(again[0].peaks.count, 59);
}

TEST(PeakContinuation, CandidateSearchWindowsAndScores) {
  auto set = Settings(1.0f);
  PeakContinuation continuation(set.get(), 100.0f);
  auto slots = Slots(1);
  SetPeaks(slots[0], Harmonics(200.0f, 3), 200.0f);
  continuation.Process(slots.data(), 0.5);  // sets the mode and the reference pitch
  const NPW::SpectralPeak* table = slots[0].peaks.table.get();

  PeakGuide g{};
  g.level = -FLT_MAX;
  // A guide above channel 2 has an empty window.
  SetChannel(*set, 2, 5000.0f);
  g.frequency = 6000.0f;
  EXPECT_EQ(continuation.FindCandidates(g, table, 3, 0), 2);
  EXPECT_EQ(g.peak, -1);
  SetChannel(*set, 2, 22050.0f);

  // Harmonic 2 guide slightly off: the nearest peak within (ch34 h + ch33) x pitch.
  g.frequency = 410.0f;
  ASSERT_EQ(continuation.FindCandidates(g, table, 3, 1), 0);
  EXPECT_EQ(g.peak, 1);
  EXPECT_EQ(g.rank, 0);
  EXPECT_FLOAT_EQ(continuation.MaxDeviation(410.0f, 1), (0.01f * 1 + 0.5f) * 200.0f);
  // Empty slots score 1e8 and sort last.
  EXPECT_EQ(g.candidate[g.order[2]], -1);
  EXPECT_EQ(g.score[g.order[2]], 1e8f);
  // The fundamental's guide halfway between two peaks: its window of half a pitch holds neither
  // (a candidate lies strictly closer than the half-width).
  g.frequency = 300.0f;
  EXPECT_EQ(continuation.FindCandidates(g, table, 3, 0), 2);
}

TEST(PeakContinuation, ContestedPeaks) {
  auto set = Settings(1.0f);
  SetChannel(*set, 8, 0.0f);  // scores are distances
  auto slots = Slots(1);
  SetPeaks(slots[0], {{1000.0f, -10.0f}, {1100.0f, -10.0f}}, 1000.0f);
  const NPW::SpectralPeak* table = slots[0].peaks.table.get();

  struct Case {
    const char* name;
    float holderFrequency, challengerFrequency;
    int peaks;        // peaks the two guides see
    float keepNext;   // channel 10
    int holderPeak, challengerPeak;
    float challengerTrack;  // the challenger's frequency afterwards
  };
  const Case cases[] = {
      {"equal scores stay with the holder", 1010.0f, 990.0f, 2, 1.0f, 0, 1, 990.0f},
      {"the nearer challenger wins, the holder moves on", 1020.0f, 1005.0f, 2, 1.0f, 1, 0, 1005.0f},
      {"channel 10 off: the loser loses its track", 1010.0f, 990.0f, 2, 0.0f, 0, -1, 0.0f},
      {"a loser whose next slot is empty keeps its frequency", 1010.0f, 990.0f, 1, 1.0f, 0, -1, 990.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetChannel(*set, 10, c.keepNext);
    // Guide 0 holds peak 0 (1000 Hz, the fundamental); peak 1 is free.
    PeakContinuation continuation(set.get(), 100.0f);
    continuation.Process(slots.data(), 0.5);
    ASSERT_EQ(continuation.Owner(0), 0);
    ASSERT_EQ(continuation.Owner(1), -1);
    PeakGuide& holder = continuation.Guide(0);
    PeakGuide& challenger = continuation.Guide(1);
    holder = PeakGuide{};
    challenger = PeakGuide{};
    holder.frequency = c.holderFrequency;
    challenger.frequency = c.challengerFrequency;
    holder.previousPeak = challenger.previousPeak = -1;
    ASSERT_EQ(continuation.FindCandidates(holder, table, c.peaks, 0), 0);
    ASSERT_EQ(continuation.FindCandidates(challenger, table, c.peaks, 0), 0);
    ASSERT_EQ(holder.peak, 0);
    ASSERT_EQ(challenger.peak, 0);
    continuation.ResolveConflict(1, 0);
    EXPECT_EQ(holder.peak, c.holderPeak);
    EXPECT_EQ(challenger.peak, c.challengerPeak);
    EXPECT_EQ(challenger.frequency, c.challengerTrack);
    EXPECT_EQ(continuation.Owner(0), c.holderPeak == 0 ? 0 : 1);
  }
}

TEST(PeakContinuation, InharmonicityFitWeightsByLinearAmplitude) {
  // Harmonic 2 lies 10 Hz sharp and 20 dB below harmonic 1: harmonic 3's guide moves up by the
  // amplitude-weighted mean deviation of the two guides below it (channel 19 = 2, channel 18 = 1).
  auto set = Settings(1.0f);
  SetChannel(*set, 4, 3.0f);
  SetChannel(*set, 18, 1.0f);
  SetChannel(*set, 19, 2.0f);
  PeakContinuation continuation(set.get(), 100.0f);
  auto slots = Slots(1);
  SetPeaks(slots[0], {{200.0f, -10.0f}, {410.0f, -30.0f}, {600.0f, -40.0f}}, 200.0f);
  continuation.Process(slots.data(), 0.5);
  const double a0 = NPW::DbToAmplitude(-10.0f), a1 = NPW::DbToAmplitude(-30.0f);
  EXPECT_NEAR(continuation.Guide(2).frequency, 600.0 + 10.0 * a1 / (a0 + a1), 1e-3);
  EXPECT_EQ(continuation.Guide(2).peak, 2);
  // Levels in dB as weights would sum to a negative weight (all below 0 dB) and move nothing.
  EXPECT_GT(continuation.Guide(2).frequency, 600.5f);
}

TEST(PeakContinuation, OrderingTestRefusesCrossingTracks) {
  auto set = Settings(1.0f);
  auto slots = Slots(1);
  SetPeaks(slots[0], {{1000.0f, -10.0f}, {1100.0f, -10.0f}, {1200.0f, -10.0f}, {1300.0f, -10.0f}}, 1000.0f);
  struct Case {
    const char* name;
    int previous;       // the tested guide's peak in the previous frame
    int otherPrevious;  // that of the guide holding peak 1, below the tested guide's peak 2
    int expected;
  };
  const Case cases[] = {
      {"the holder below came from above: the tracks would cross", 1, 3, -1},
      {"the holder below came from below", 1, 0, 2},
      {"a new track crosses nothing", -1, 3, 2},
      {"a holder without a previous peak", 1, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakContinuation continuation(set.get(), 100.0f);
    continuation.Process(slots.data(), 0.5);  // guide 0 holds peak 0; the others have none
    ASSERT_EQ(continuation.Owner(0), 0);
    continuation.Guide(0).previousPeak = 0;  // a track that stays in order
    continuation.Claim(1, 1);
    continuation.Guide(1).previousPeak = c.otherPrevious;
    continuation.Guide(2).peak = 2;
    continuation.Guide(2).previousPeak = c.previous;
    continuation.CheckOrdering(2, 4);
    EXPECT_EQ(continuation.Guide(2).peak, c.expected);
  }
}

TEST(PeakContinuation, FreeModeOrderingComparesFrequenciesAcrossFrames) {
  // C = 1: entry 0 is the frame continued before, entry 1 the continued one.
  auto set = Settings(2.0f, 0.0f, 0.01f);
  auto slots = Slots(2);
  SetPeaks(slots[0], {{1000.0f, -10.0f}, {2000.0f, -10.0f}}, 0.0f);
  SetPeaks(slots[1], {{1010.0f, -10.0f}, {1990.0f, -10.0f}}, 0.0f);
  struct Case {
    const char* name;
    int previous, otherPrevious;  // peaks of entry 0 the two guides came from
    int expected;
  };
  const Case cases[] = {
      {"from 2000 Hz to 1010 Hz across a guide going from 1000 to 1990 Hz", 1, 0, -1},
      {"side by side", 0, 1, 0},
      {"a guide without a previous peak", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakContinuation continuation(set.get(), 100.0f);
    ASSERT_EQ(continuation.Delay(), 1);
    continuation.Process(slots.data(), 0.5);
    ASSERT_EQ(continuation.GuideCount(), 2);
    continuation.Guide(0).peak = 0;
    continuation.Guide(0).previousPeak = c.previous;
    continuation.Guide(1).peak = 1;
    continuation.Guide(1).previousPeak = c.otherPrevious;
    continuation.Claim(1, 1);
    continuation.CheckOrdering(0, 2);
    EXPECT_EQ(continuation.Guide(0).peak, c.expected);
  }
}

// Random peak tables through both modes with contested peaks allowed (channel 10 on, loudness search
// on and off): no peak is ever held by two guides, and every written entry is the record of the peak
// its guide holds.
TEST(PeakContinuation, NoPeakIsHeldTwice) {
  uint32_t seed = 4242;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (const float mode : {1.0f, 2.0f}) {
    for (const float loudness : {0.0f, 1.0f}) {
      SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(loudness));
      auto set = Settings(mode);
      SetChannel(*set, 4, 30.0f);
      SetChannel(*set, 10, 1.0f);
      SetChannel(*set, 51, loudness);
      SetChannel(*set, 33, 0.9f);  // wide harmonic windows: neighbours compete for peaks
      SetChannel(*set, 9, 0.5f);
      PeakContinuation continuation(set.get(), 100.0f);
      for (int step = 0; step < 200; ++step) {
        auto slots = Slots(1, 0.5 + 0.01 * step);
        const float pitch = next() < 0.2f ? 0.0f : 100.0f + 200.0f * next();
        std::vector<std::pair<float, float>> peaks;
        float f = 20.0f;
        const int count = static_cast<int>(next() * 60.0f);
        for (int k = 0; k < count; ++k) {
          f += 5.0f + 150.0f * next();
          peaks.push_back({f, -80.0f * next()});
        }
        SetPeaks(slots[0], peaks, pitch);
        continuation.Process(slots.data(), 0.5 + 0.01 * step);
        const int n = slots[0].peaks.count;
        std::vector<int> holder(static_cast<size_t>(n), -1);
        const NPW::CSMSFrame& frame = *slots[0].frame;
        for (int i = 0; i < continuation.GuideCount(); ++i) {
          const int k = continuation.Guide(i).peak;
          if (k < 0) continue;
          ASSERT_LT(k, n) << step;
          ASSERT_EQ(holder[static_cast<size_t>(k)], -1) << "peak " << k << " held twice at step " << step;
          holder[static_cast<size_t>(k)] = i;
          if ((frame.mask & Peaks) == Peaks && i < frame.peakCount) {
            EXPECT_EQ(frame.peakFrequencies[i], slots[0].peaks.table[k].frequency);
            EXPECT_EQ(frame.peakMagnitudes[i], slots[0].peaks.table[k].magnitude);
          }
        }
      }
    }
  }
}

TEST(PeakContinuation, RemovesShortTracksAndBridgesShortGaps) {
  // R = 100, channel 6 = 0.05 s, channel 7 = 0.03 s: C = 5, a window of 6 frames.
  auto set = Settings(1.0f, 0.05f, 0.03f);
  PeakContinuation continuation(set.get(), 100.0f);
  ASSERT_EQ(continuation.Delay(), 5);
  auto run = [&](const std::string& pattern, double start) {
    auto slots = Slots(6, start);
    for (int m = 0; m < 6; ++m) {
      const bool on = pattern[static_cast<size_t>(m)] == 'x';
      SetEntries(*slots[static_cast<size_t>(m)].frame, {on ? -20.0f + m : kNone}, {on ? 1000.0f + 10.0f * m : 0.0f});
    }
    slots[5].frame->pitch = 0.0f;  // the continued frame: unvoiced, so the continuation leaves it
    continuation.Process(slots.data(), start + 0.05);
    std::string out;
    for (int m = 0; m < 6; ++m) out += slots[static_cast<size_t>(m)].frame->peakMagnitudes[0] != kNone ? 'x' : '.';
    return std::pair(out, std::move(slots));
  };
  struct Case {
    const char* pattern;
    double start;  // time of frame 0: a track in frame 0 at time 0 began with the sound
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {".xxxx.", 0.5, "......", "a run of 4 frames is removed"},
      {"xxxxx.", 0.0, "xxxxx.", "a run of 5 frames stays"},
      {"xxxx..", 0.0, "......", "a track from the start of the sound can be short"},
      {"xxxx..", 0.5, "xxxx..", "a track that began before the window is not judged"},
      {".xxxxx", 0.5, ".xxxxx", "a run still going is left"},
      {"xxxx.x", 0.5, "xxxxxx", "a gap of 1 is bridged"},
      {"xx..xx", 0.5, "xxxxxx", "a gap of 2 is bridged"},
      {"x...xx", 0.5, "x...xx", "a gap of 3 is not"},
      {"xxx...", 0.5, "xxx...", "a gap at the newest end waits"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.pattern, c.start).first, c.expected) << c.why;

  auto [pattern, slots] = run("xx.xxx", 0.5);
  EXPECT_EQ(pattern, "xxxxxx");
  const NPW::CSMSFrame& before = *slots[1].frame;
  const NPW::CSMSFrame& filled = *slots[2].frame;
  const NPW::CSMSFrame& after = *slots[3].frame;
  EXPECT_FLOAT_EQ(filled.peakMagnitudes[0], (before.peakMagnitudes[0] + after.peakMagnitudes[0]) / 2);
  EXPECT_FLOAT_EQ(filled.peakFrequencies[0], (before.peakFrequencies[0] + after.peakFrequencies[0]) / 2);
  const double phase = before.peakPhases[0] + std::numbers::pi * (before.peakFrequencies[0] + filled.peakFrequencies[0]) / 100.0;
  EXPECT_NEAR(filled.peakPhases[0], phase - std::trunc(phase / (2 * std::numbers::pi)) * 2 * std::numbers::pi, 1e-4);
}

TEST(PeakContinuation, ShortWindowRemovesAndBridgesNothing) {
  auto set = Settings(1.0f, 0.01f, 0.01f);  // C = 1
  PeakContinuation continuation(set.get(), 100.0f);
  ASSERT_EQ(continuation.Delay(), 1);
  auto slots = Slots(2, 0.0);
  SetEntries(*slots[0].frame, {-20.0f}, {1000.0f});
  SetEntries(*slots[1].frame, {kNone}, {0.0f});
  continuation.Process(slots.data(), 0.01);
  EXPECT_EQ(slots[0].frame->peakMagnitudes[0], -20.0f);
}

TEST(PeakContinuation, BridgedGapGrowsAFrameWithoutRoomAndMarksItsPeaks) {
  auto set = Settings(1.0f, 0.0f, 0.03f);
  PeakContinuation continuation(set.get(), 100.0f);
  ASSERT_EQ(continuation.Delay(), 3);
  auto slots = Slots(4);
  SetEntries(*slots[0].frame, {-30.0f, -20.0f}, {500.0f, 1000.0f});
  slots[1].frame->Free(NPW::FullComponentMask, 0);  // no peaks at all
  SetEntries(*slots[2].frame, {-30.0f, -22.0f}, {500.0f, 1010.0f});
  SetEntries(*slots[3].frame, {-30.0f}, {500.0f});
  slots[3].frame->pitch = 0.0f;
  // A frame with fewer entries than the bridged one: also grown.
  auto shortSlots = Slots(4);
  SetEntries(*shortSlots[0].frame, {-30.0f, -20.0f}, {500.0f, 1000.0f});
  SetEntries(*shortSlots[1].frame, {-30.0f}, {500.0f});
  SetEntries(*shortSlots[2].frame, {-30.0f, -22.0f}, {500.0f, 1010.0f});
  SetEntries(*shortSlots[3].frame, {-30.0f}, {500.0f});
  shortSlots[3].frame->pitch = 0.0f;
  for (auto* list : {&slots, &shortSlots}) {
    continuation.Process(list->data(), 0.53);
    const NPW::CSMSFrame& gap = *(*list)[1].frame;
    ASSERT_EQ(gap.mask & Peaks, Peaks);
    ASSERT_EQ(gap.peakCount, 2);
    EXPECT_FLOAT_EQ(gap.peakMagnitudes[1], -21.0f);
    EXPECT_FLOAT_EQ(gap.peakFrequencies[1], 1005.0f);
  }
  EXPECT_EQ(slots[1].frame->peakMagnitudes[0], -30.0f) << "entry 0 bridged too";
  EXPECT_FLOAT_EQ(shortSlots[1].frame->peakMagnitudes[0], -30.0f) << "an entry the frame had is kept";
}

TEST(PeakContinuation, FreeModeGuidesSleep) {
  // Window shorter than 2: a guide without a peak sleeps at once.
  auto set = Settings(2.0f);
  SetChannel(*set, 4, 3.0f);
  PeakContinuation continuation(set.get(), 100.0f);
  auto slots = Slots(1);
  SetPeaks(slots[0], {{500.0f, -10.0f}, {1500.0f, -10.0f}}, 0.0f);
  continuation.Process(slots.data(), 0.5);
  ASSERT_EQ(continuation.GuideCount(), 2);
  auto next = Slots(1, 0.51);
  SetPeaks(next[0], {{505.0f, -10.0f}}, 0.0f);
  continuation.Process(next.data(), 0.51);
  EXPECT_EQ(continuation.Guide(0).peak, 0);
  EXPECT_EQ(continuation.Guide(1).sleeping, 1);
  EXPECT_EQ(continuation.Guide(1).level, kNone);
  // A new peak with channel 4 above the guide count opens a guide; at the limit it wakes the sleeper.
  auto third = Slots(1, 0.52);
  SetPeaks(third[0], {{505.0f, -10.0f}, {3000.0f, -12.0f}, {4000.0f, -14.0f}}, 0.0f);
  continuation.Process(third.data(), 0.52);
  EXPECT_EQ(continuation.GuideCount(), 3);
  EXPECT_EQ(continuation.Guide(2).peak, 1);
  EXPECT_EQ(continuation.Guide(1).peak, 2);
  EXPECT_EQ(continuation.Guide(1).sleeping, 0);
  EXPECT_FLOAT_EQ(third[0].frame->peakFrequencies[1], 4000.0f);
}

TEST(PeakContinuation, FinishPullsMaskedEntriesOfVoicedFramesOnly) {
  auto set = Settings(1.0f);
  SetChannel(*set, 36, 0.5f);
  PeakContinuation continuation(set.get(), 100.0f);
  const int window = 1024;
  const float nyquist = 22050.0f;
  const float unit = 4.5f / window * nyquist;
  for (const float pitch : {200.0f, 0.0f}) {
    auto slots = Slots(1);
    slots[0].frame->pitch = pitch;
    // Entry 1 is x = 0.5 from entry 0: masked below -20 + 1.475 dB; entry 2 far away.
    SetEntries(*slots[0].frame, {-20.0f, -18.6f, -40.0f}, {210.0f, 210.0f + 0.5f * unit, 5000.0f});
    slots[0].peaks.count = 0;
    continuation.Process(slots.data(), 0.5);
    continuation.Finish(window, nyquist);
    const NPW::CSMSFrame& frame = *slots[0].frame;
    if (pitch > 0.0f) {
      EXPECT_TRUE(continuation.Masked(1));
      EXPECT_FALSE(continuation.Masked(2));
      EXPECT_FLOAT_EQ(frame.peakFrequencies[1], 210.0f + 0.5f * unit + (400.0f - 210.0f - 0.5f * unit) * 0.5f);
      EXPECT_FLOAT_EQ(frame.peakFrequencies[2], 5000.0f);
    } else {
      // Unvoiced: no harmonic positions, nothing pulled towards 0 Hz.
      EXPECT_FLOAT_EQ(frame.peakFrequencies[1], 210.0f + 0.5f * unit);
    }
  }
}

}  // namespace
