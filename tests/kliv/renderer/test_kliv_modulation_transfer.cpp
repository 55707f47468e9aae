// The slow/fast split of a sample's frames and what a stretched unit does with the fast part, on the
// fixture's vibrato sample (a 5.5 Hz, 50-cent vibrato around 220 Hz whose features are what the
// project's analysis measures on its sound): rendered through the kvrna_ exports in the synthesis
// instance's calling order, then judged by its pitch against its contour, by the split the renderer
// made of its frames, by the lag frames it chose and by the modulation its output frames carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kliv/renderer/kliv_renderer.h"
#include "npw/sms/frame.h"
#include "npw/sms/frame_layout.h"
#include "npw/sms/region.h"
#include "kliv/kliv_audio_fixture.h"
#include "tools/kliv_unit_render.h"

namespace kliv_test {
namespace {

class KlivModulationTransfer : public FixtureDatabaseTest {};

bool Voiced(const NPW::CSMSFrame* f) { return f != nullptr && f->pitch > -1e30f; }

bool HasSplit(const NPW::CSMSFrame& f) {
  return f.Has(NPW::FrameBits::EnvelopeMagnitudes) && f.Has(NPW::FrameBits::EnvelopePhases) && f.envelopeCount > 0;
}

// Stretched three times and more (the sample's 0.8 s between onset and sustain fills most of 3 s), the
// vibrato keeps to the unit's f0 contour: the frames' phases advance with their own moving f0, so the
// resynthesised periods join without octave errors.
TEST_F(KlivModulationTransfer, StretchedVibratoKeepsItsContour) {
  for (int side : {0, 1}) {
    SCOPED_TRACE(side);
    kliv_render::UnitSpec spec;
    spec.side = side;
    spec.path = {"soft", "vib"};
    spec.name = "a";
    spec.duration = 3.0f;
    const kliv_render::UnitResult r = kliv_render::RenderUnit(db, spec);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.finite);
    EXPECT_GT(r.samples.size(), 2.5 * 44100);
    // A pitch in nearly every 20 ms step, each within 15 cents of the contour.
    EXPECT_GT(r.pitch.size(), r.samples.size() / 44100.0 / 0.02 * 0.8);
    EXPECT_LT(r.pitchError, 5.0);
    EXPECT_LT(r.maxPitchError, 15.0);
  }
}

// One stretched unit rendered block by block: the renderer's split of the analysed frames, the choice of
// lag frames after each block, and every output frame made.
struct StretchedUnit {
  struct Output {
    double time;
    std::vector<float> modulation;  // the output frame's LF array (modulation in dB per harmonic)
  };
  std::vector<int> chosenAhead;  // last chosen index - source position after each block
  std::vector<Output> outputs;
  // The analysed frames as the renderer left them before its last block.
  std::vector<std::vector<float>> slow, fast, magnitudes;
  std::vector<float> smoothedPitch, pitchModulation, pitch;
  std::vector<bool> voiced;
  bool rendered = false;
};

StretchedUnit RenderStretched(KlivDatabase* db, int side, float duration) {
  StretchedUnit u;
  AudioUnit unit(db, side, LabelPath({"soft", "vib"}), "a", duration, Target::kSteady, -1200.0f);
  if (!unit.configured) return u;
  std::vector<float> out(256);
  double lastTime = -1.0;
  KLIVRenderer* renderer = nullptr;
  int blocks = 0;
  while (blocks < 4000 && unit.Frame(out.data()) == 0) {
    ++blocks;
    renderer = unit.handle->state->renderer;
    if (renderer == nullptr) continue;
    u.chosenAhead.push_back(renderer->lastChosenIndex - renderer->voices[0].sourcePosition);
    const NPW::CSMSRegion* region = renderer->voices[0].outputRegion;
    for (int i = 0; region != nullptr && i < region->FrameCount(); ++i) {
      const NPW::CSMSFrame* o = region->FrameAt(i);
      if (o->time <= lastTime) continue;
      lastTime = o->time;
      StretchedUnit::Output entry{o->time, {}};
      if (Voiced(o) && o->Has(NPW::FrameBits::EnvelopeMagnitudes))
        entry.modulation.assign(o->envelopeMagnitudes.data(), o->envelopeMagnitudes.data() + o->envelopeCount);
      u.outputs.push_back(std::move(entry));
    }
    // The analysed frames, read while the renderer still holds them (it is released at the end).
    const NPW::CSMSRegion* analysed = renderer->analysedRegion;
    u.slow.assign(static_cast<size_t>(analysed->FrameCount()), {});
    u.fast.assign(u.slow.size(), {});
    u.magnitudes.assign(u.slow.size(), {});
    u.smoothedPitch.assign(u.slow.size(), 0.0f);
    u.pitchModulation.assign(u.slow.size(), 0.0f);
    u.pitch.assign(u.slow.size(), 0.0f);
    u.voiced.assign(u.slow.size(), false);
    for (int i = 0; i < analysed->FrameCount(); ++i) {
      const NPW::CSMSFrame* f = analysed->FrameAt(i);
      const size_t at = static_cast<size_t>(i);
      u.voiced[at] = Voiced(f);
      u.pitch[at] = f->pitch;
      u.magnitudes[at].assign(f->peakMagnitudes.data(), f->peakMagnitudes.data() + f->peakCount);
      if (f->featureBlock) {
        u.smoothedPitch[at] = f->featureBlock->Word(136);
        u.pitchModulation[at] = f->featureBlock->Word(8);
      }
      if (HasSplit(*f)) {
        u.slow[at].assign(f->envelopeMagnitudes.data(), f->envelopeMagnitudes.data() + f->envelopeCount);
        u.fast[at].assign(f->envelopePhases.data(), f->envelopePhases.data() + f->envelopeCount);
      }
    }
  }
  u.rendered = blocks > 0;
  return u;
}

// A steady voice has no onset: every voiced frame the renderer reached is split into a slow part (a
// low-pass across its neighbours) and a fast part (the rest), which add up to the frame's own values;
// the slow pitch carries the 5.5 Hz vibrato and the fast part keeps a few cents of it. A split that is
// skipped, or released as at a strong onset, leaves frames without the two parts.
TEST_F(KlivModulationTransfer, SteadyVoiceIsSplitIntoSlowAndFastParts) {
  const StretchedUnit u = RenderStretched(db, 0, 3.0f);
  ASSERT_TRUE(u.rendered);
  const size_t n = u.voiced.size();
  ASSERT_GT(n, 300u);
  int split = 0, checked = 0;
  float largestFastPitch = 0.0f, largestSlowSwing = 0.0f;
  float lowestSlow = 1e9f, highestSlow = -1e9f;
  // The frames the unit plays (the attack side's onset to sustain, 0.6 s .. 1.4 s), past both ends of
  // the renderer's neighbourhoods.
  for (size_t i = 110; i < 240 && i < n; ++i) {
    ++checked;
    if (!u.voiced[i] || u.slow[i].empty()) continue;
    ++split;
    const std::vector<float>& slow = u.slow[i];
    const std::vector<float>& fast = u.fast[i];
    EXPECT_NEAR(slow[0] + fast[0], u.pitch[i], 1e-2f) << i;
    EXPECT_FLOAT_EQ(u.smoothedPitch[i], slow[0]) << i;
    EXPECT_FLOAT_EQ(u.pitchModulation[i], fast[0]) << i;
    for (size_t k = 1; k < slow.size() && k < u.magnitudes[i].size(); ++k)
      EXPECT_NEAR(slow[k] + fast[k], u.magnitudes[i][k], 1e-3f) << i << " harmonic " << k;
    largestFastPitch = std::max(largestFastPitch, std::fabs(fast[0]));
    lowestSlow = std::min(lowestSlow, slow[0]);
    highestSlow = std::max(highestSlow, slow[0]);
  }
  largestSlowSwing = highestSlow - lowestSlow;
  ASSERT_EQ(split, checked);
  // The vibrato (100 cents from trough to crest) lies mostly in the slow part.
  EXPECT_GT(largestSlowSwing, 70.0f);
  EXPECT_GT(largestFastPitch, 0.5f);
  EXPECT_LT(largestFastPitch, 20.0f);
}

// Stretched beyond twice its length, the unit keeps the voice's fast modulation at its recorded rate:
// the lag frames it takes the modulation from run ahead of the slowly moving read position and jump
// back by correlation when they run too far. Read after every block, the chosen frame lies up to the
// search's reach ahead of or behind the source position; without the search it never leaves it.
TEST_F(KlivModulationTransfer, StretchedUnitChoosesLagFramesAroundTheReadPosition) {
  for (int side : {0, 1}) {
    SCOPED_TRACE(side);
    const StretchedUnit u = RenderStretched(db, side, 3.0f);
    ASSERT_TRUE(u.rendered);
    int away = 0;
    for (int ahead : u.chosenAhead) {
      if (ahead >= 2 || ahead <= -2) ++away;
    }
    EXPECT_GT(away, static_cast<int>(u.chosenAhead.size() / 20)) << u.chosenAhead.size() << " blocks";
  }
}

// Every voiced output frame carries the fast part of its lag frame as its modulation: the
// fundamental's entry is a lag frame's fast part exactly (or the three-frame fade from the frame before
// a jump), and the modulation of the stretched unit advances through the sample's frames at the rate
// it was recorded, not at the read position's slower one.
TEST_F(KlivModulationTransfer, OutputFramesCarryTheLagFramesModulationAtItsRecordedRate) {
  const StretchedUnit u = RenderStretched(db, 0, 3.0f);
  ASSERT_TRUE(u.rendered);
  const double hop = 128.0 / 22050.0;
  // The analysed frame whose fast fundamental entry an output frame's modulation is, or -1; of frames
  // with equal entries (the vibrato repeats), the one nearest the frame after `previous`.
  const auto source = [&](float m, int previous) {
    int found = -1;
    for (size_t j = 0; j < u.fast.size(); ++j) {
      if (u.fast[j].size() < 2 || u.fast[j][1] != m) continue;
      const int candidate = static_cast<int>(j);
      if (found < 0 || (previous >= 0 && std::abs(candidate - previous - 1) < std::abs(found - previous - 1)))
        found = candidate;
    }
    return found;
  };
  int voiced = 0, matched = 0;
  double forward = 0.0, elapsed = 0.0;
  double modulationSquares = 0.0;
  int modulationTerms = 0;
  int previous = -1;
  double previousTime = 0.0;
  int steps = 0;
  int harmonicTerms = 0, harmonicMatches = 0;
  // The attack unit plays the sample's frames up to its sustain mark (1.4 s) at their own pace and
  // stretches the rest (0.3 s) over the remaining time, about six times.
  constexpr double kStretchedFrom = 1.45;
  for (const StretchedUnit::Output& o : u.outputs) {
    if (o.modulation.size() < 10) {
      previous = -1;
      continue;
    }
    ++voiced;
    for (size_t k = 1; k < 10; ++k) {
      modulationSquares += static_cast<double>(o.modulation[k]) * o.modulation[k];
      ++modulationTerms;
    }
    const int j = o.modulation[1] != 0.0f ? source(o.modulation[1], previous) : -1;
    if (j >= 0) {
      ++matched;
      // The higher harmonics read the same frame's fast part at their own harmonic (the transposition
      // stays within a few per cent here, so harmonics 2 .. 5 land on themselves).
      for (size_t k = 2; k <= 5 && k < u.fast[static_cast<size_t>(j)].size(); ++k) {
        ++harmonicTerms;
        if (std::fabs(o.modulation[k] - u.fast[static_cast<size_t>(j)][k]) < 1e-4f) ++harmonicMatches;
      }
      // Steps between frames of one sequence (no jump between them) where the unit is stretched.
      if (o.time > kStretchedFrom && previous >= 0 && j >= previous && j <= previous + 3) {
        forward += j - previous;
        elapsed += (o.time - previousTime) / hop;
        ++steps;
      }
    }
    previous = j;
    previousTime = o.time;
  }
  ASSERT_GT(voiced, 300);
  // Most frames take one lag frame's modulation; the others are in a fade after a jump.
  EXPECT_GT(matched, voiced * 6 / 10) << voiced;
  EXPECT_GT(harmonicMatches, harmonicTerms * 8 / 10) << harmonicTerms;
  // The sources' fast parts of harmonics 1 .. 9 over the frames the unit plays.
  double sourceSquares = 0.0;
  int sourceTerms = 0;
  for (size_t i = 110; i < 240 && i < u.fast.size(); ++i) {
    for (size_t k = 1; k < 10 && k < u.fast[i].size(); ++k) {
      sourceSquares += static_cast<double>(u.fast[i][k]) * u.fast[i][k];
      ++sourceTerms;
    }
  }
  ASSERT_GT(sourceTerms, 0);
  ASSERT_GT(modulationTerms, 0);
  const double sourceRms = std::sqrt(sourceSquares / sourceTerms);
  const double outputRms = std::sqrt(modulationSquares / modulationTerms);
  EXPECT_GT(sourceRms, 0.01);
  EXPECT_GT(outputRms, 0.5 * sourceRms);
  EXPECT_LT(outputRms, 2.0 * sourceRms);
  // Between jumps the modulation moves on by about one analysed frame per recorded hop of output time.
  ASSERT_GT(steps, 50);
  EXPECT_GT(forward / elapsed, 0.7);
  EXPECT_LT(forward / elapsed, 1.3);
}

}  // namespace
}  // namespace kliv_test
