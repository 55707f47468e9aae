// The renderer's reuse of consumed output frames: units render the same audio and seam fractions with
// the reuse on and off (also for a partner named late, a look-ahead clock turned on mid-unit and a
// renderer starting with the frames others left), a unit renders the same audio on the buffers ended
// renderers left in an engine's block cache and on the renderer parts shared in the process, and a long
// unit keeps a bounded number of output frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kliv/renderer/kliv_frame_helpers.h"
#include "kliv/renderer/kliv_frame_pool.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/kliv_audio_fixture.h"
#include "npw/sms/frame.h"
#include "npw/sms/region.h"
#include "platform/aligned.h"

namespace kliv_test {
namespace {

class KlivFrameReuse : public FixtureDatabaseTest {
 protected:
  void TearDown() override {
    tkz::kliv::SetOutputFrameReuse(true);
    tkz::kliv::SetSharedRendererParts(true);
    FixtureDatabaseTest::TearDown();
  }
};

// What a render logs with the reuse off and then on: long enough to mean something, and the same.
template <class Render>
void ExpectSameWithAndWithoutReuse(Render render) {
  const std::vector<float> kept = render(false);
  const std::vector<float> reused = render(true);
  ASSERT_GT(kept.size(), 100u * 256);
  EXPECT_EQ(reused.size(), kept.size());
  EXPECT_TRUE(reused == kept);
}

enum class Calls { kLookAheadThenDeliver, kOnePerBlock };

struct Rendered {
  std::vector<float> samples;
  std::vector<float> fractions;
  int recycled = 0;  // output frames given back to the pool over the unit
  bool lent = false;  // the renderer was built on the shared parts
};

// One unit until the export reports its end, every block's samples and seam fraction kept; before block
// `releaseAt` (when given) the library's terminate releases what renderers share.
Rendered Render(KlivDatabase* db, int side, const char* name, float duration, Target target, Calls calls,
                int releaseAt = -1) {
  Rendered r;
  AudioUnit unit(db, side, LabelPath({"soft"}), name, duration, target, -1200.0f);
  if (!unit.configured) return r;
  std::vector<float> out(256);
  std::vector<float> magnitudes(40);
  for (int block = 0; block < 4000; ++block) {
    if (block == releaseAt) tkz::kliv::ReleaseSharedRendering();
    for (int k = 0; k < 40; ++k) magnitudes[static_cast<size_t>(k)] = -20.0f - 0.5f * k;
    float fraction = 0.25f;
    int result = 0;
    if (calls == Calls::kLookAheadThenDeliver) {
      result = unit.Call(out.data(), magnitudes.data(), 40, &fraction, 1, 1);
      r.fractions.push_back(fraction);
      if (result == 0) result = unit.Call(out.data(), magnitudes.data(), 40, &fraction, 2, 0);
    } else {
      result = unit.Call(out.data(), magnitudes.data(), 40, &fraction, 0, 0);
    }
    if (result != 0) break;
    r.fractions.push_back(fraction);
    r.samples.insert(r.samples.end(), out.begin(), out.end());
    const KLIVRenderer* renderer = unit.handle->state->renderer;
    if (renderer != nullptr) r.recycled = std::max(r.recycled, renderer->voices[0].recycledFrames);
    if (renderer != nullptr && renderer->lentParts != nullptr) {
      r.lent = true;
      EXPECT_EQ(renderer->analysis, nullptr);
      EXPECT_EQ(renderer->effectProcessor, nullptr);
    }
  }
  return r;
}

TEST(KlivFramePool, AClearedFrameIsAllocatedLikeANewOne) {
  // A used frame (pitch, time, peaks, modulation arrays, feature values, window fields) cleared for
  // reuse: the next allocation gives the values a new frame gets, also past the old counts.
  NPW::CSMSFrame used;
  used.time = 1.5;
  used.pitch = 300.0f;
  used.mask |= NPW::FrameBits::Pitch;
  used.AllocatePeaks(8, NPW::FrameBits::Peaks);
  for (int k = 0; k < 8; ++k) used.peakMagnitudes[k] = used.peakFrequencies[k] = used.peakPhases[k] = 7.0f;
  used.AllocateEnvelope(8, NPW::FrameBits::EnvelopeArrays, 1);
  for (int k = 0; k < 8; ++k) used.envelopeMagnitudes[k] = used.envelopePhases[k] = 5.0f;
  used.featureBlock = std::make_unique<NPW::FeatureBlockRecord>();
  used.featureBlock->Word(6) = 9.0f;
  used.mask |= NPW::FrameBits::FeatureBlock;
  used.windowType = 12;
  used.windowLength = 1025;
  used.peakLevelCorrections.assign(3, 1.0f);
  ASSERT_TRUE(tkz::kliv::ClearForReuse(used));

  NPW::CSMSFrame fresh;
  EXPECT_EQ(used.mask, fresh.mask);
  EXPECT_EQ(used.time, fresh.time);
  EXPECT_EQ(used.pitch, fresh.pitch);
  EXPECT_EQ(used.peakCount, 0);
  EXPECT_EQ(used.envelopeCount, 0);
  EXPECT_EQ(used.windowType, fresh.windowType);
  EXPECT_EQ(used.windowLength, fresh.windowLength);
  EXPECT_TRUE(used.peakLevelCorrections.empty());
  for (NPW::CSMSFrame* f : {&used, &fresh}) {
    f->AllocatePeaks(6, NPW::FrameBits::Peaks);
    f->AllocatePeaks(10, NPW::FrameBits::Peaks);  // grown past the first count
    f->AllocateEnvelope(10, NPW::FrameBits::EnvelopeArrays, 1);
    tkz::kliv::EnsureFeatureBlock(*f, 0);
  }
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(used.peakMagnitudes[k], fresh.peakMagnitudes[k]) << k;
    EXPECT_EQ(used.peakFrequencies[k], fresh.peakFrequencies[k]) << k;
    EXPECT_EQ(used.peakPhases[k], fresh.peakPhases[k]) << k;
    EXPECT_EQ(used.envelopeMagnitudes[k], fresh.envelopeMagnitudes[k]) << k;
    EXPECT_EQ(used.envelopePhases[k], fresh.envelopePhases[k]) << k;
  }
  EXPECT_EQ(tkz::kliv::FeatureValue(used, 6), 0.0f);

  // A frame holding a curve is not cleared (the pool deletes it instead).
  NPW::CSMSFrame curved;
  curved.AllocateEnvelopeCurve(NPW::FrameBits::EnvelopeCurve, 1);
  ASSERT_NE(curved.envelopeCurve, nullptr);
  EXPECT_FALSE(tkz::kliv::ClearForReuse(curved));
}

TEST(KlivFramePool, AnEndedPoolsFramesGoToTheNextPool) {
  // The frames of an ended pool are kept for the next one (which may also find another pool's frames
  // kept earlier in the process); a pool that holds frames takes none.
  tkz::kliv::OutputFramePool ended;
  ended.Fill(3, 16, 8);
  ended.StoreAsSpare();
  EXPECT_EQ(ended.Available(), 0);
  tkz::kliv::OutputFramePool next;
  next.TakeSpare();
  EXPECT_GT(next.Available(), 0);
  NPW::CSMSFrame* frame = next.Take();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->mask, 0u);
  EXPECT_EQ(frame->peakCount, 0);
  next.Give(frame);
  tkz::kliv::OutputFramePool holding;
  holding.Fill(2, 16, 8);
  holding.TakeSpare();
  EXPECT_EQ(holding.Available(), 2);
}

TEST_F(KlivFrameReuse, UnitsRenderTheSameAudioWithAndWithoutReuse) {
  // Frames are given back only well behind the synthesis frame and both clocks, so only the longer
  // units on the look-ahead clock give any back; a caller that never runs that clock keeps them all.
  struct Case {
    int side;
    const char* name;
    float duration;
    Target target;
    Calls calls;
    bool recycles;
  };
  const Case cases[] = {
      {0, "multiph", 4.0f, Target::kGlide, Calls::kLookAheadThenDeliver, true},
      {0, "multiph", 4.0f, Target::kGlide, Calls::kOnePerBlock, false},
      {1, "a", 1.0f, Target::kVibrato, Calls::kLookAheadThenDeliver, false},
      {1, "multiph", 3.0f, Target::kVibrato, Calls::kLookAheadThenDeliver, true},
      {0, "a", 1.0f, Target::kSteady, Calls::kOnePerBlock, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " side " + std::to_string(c.side) + " calls " +
                 std::to_string(static_cast<int>(c.calls)));
    tkz::kliv::SetOutputFrameReuse(false);
    const Rendered kept = Render(db, c.side, c.name, c.duration, c.target, c.calls);
    tkz::kliv::SetOutputFrameReuse(true);
    const Rendered reused = Render(db, c.side, c.name, c.duration, c.target, c.calls);
    ASSERT_GT(kept.samples.size(), 44100u / 2);
    EXPECT_EQ(kept.recycled, 0);
    if (c.recycles) {
      EXPECT_GT(reused.recycled, 50);  // the reuse took place
    } else {
      EXPECT_EQ(reused.recycled, 0);
    }
    EXPECT_EQ(reused.samples, kept.samples);
    EXPECT_EQ(reused.fractions, kept.fractions);
  }
}

// Two overlapping units, each naming the other as its partner, rendered frame by frame in turn (both
// clocks): every fraction and block of both, in the order they came. `lent` counts the blocks rendered
// on the shared parts.
std::vector<float> RenderPartners(KlivDatabase* db, int* lent = nullptr) {
  AudioUnit first(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  AudioUnit second(db, 1, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  std::vector<float> all;
  if (!first.configured || !second.configured) return all;
  std::vector<float> out(256);
  auto call = [&](AudioUnit& unit, AudioUnit& other, int mode, uint8_t framesOnly) {
    float fraction = 0.5f;
    const int result = kvrna_getAudioChunk(0, 220.0f, nullptr, &fraction, nullptr, nullptr, nullptr, out.data(), 0,
                                           nullptr, nullptr, 0.0f, 1.0f, 0.0f, mode, 0.0f, 1.0f, 0.0f, other.handle,
                                           0.0, 0.0, 1.0, 1, 0, framesOnly, 0, 1, 0.0, 0.0, 0.0f, 0.0, unit.handle);
    all.push_back(fraction);
    const KLIVRenderer* renderer = unit.handle->state != nullptr ? unit.handle->state->renderer : nullptr;
    if (lent != nullptr && renderer != nullptr && renderer->lentParts != nullptr) ++*lent;
    return result;
  };
  bool firstOn = true, secondOn = true;
  for (int frame = 0; frame < 1500 && (firstOn || secondOn); ++frame) {
    if (firstOn) firstOn = call(first, second, 1, 1) == 0 && call(first, second, 2, 0) == 0;
    if (firstOn) all.insert(all.end(), out.begin(), out.end());
    if (secondOn) secondOn = call(second, first, 1, 1) == 0 && call(second, first, 2, 0) == 0;
    if (secondOn) all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

TEST_F(KlivFrameReuse, PartnersRenderTheSameAudioWithAndWithoutReuse) {
  // Their frames are looked up by time, so neither gives frames back while the other reads them.
  ExpectSameWithAndWithoutReuse([&](bool reuse) {
    tkz::kliv::SetOutputFrameReuse(reuse);
    return RenderPartners(db);
  });
}

TEST_F(KlivFrameReuse, LongUnitKeepsABoundedNumberOfOutputFrames) {
  // An 8 s unit of the 2 s glide sample: without the reuse every output frame stays until the end.
  AudioUnit unit(db, 0, LabelPath({"soft"}), "multiph", 8.0f, Target::kGlide, -1200.0f);
  ASSERT_TRUE(unit.configured);
  std::vector<float> out(256);
  int blocks = 0;
  int most = 0;
  int made = 0;
  for (; blocks < 4000; ++blocks) {
    if (unit.Frame(out.data()) != 0) break;
    const KLIVRenderer* r = unit.handle->state->renderer;
    ASSERT_NE(r, nullptr);
    const int held = r->voices[0].outputRegion->FrameCount();
    if (blocks > 200) most = std::max(most, held);
    made = held + r->voices[0].recycledFrames;
  }
  ASSERT_GT(blocks, 5 * 44100 / 256);  // several seconds rendered
  // Held: up to 512 waiting for the synthesis and about 400 behind it.
  EXPECT_LT(most, 1000);
  EXPECT_GT(made, 2 * most);
}

// One call of a unit with the look-ahead or the sample clock, optionally naming a partner; its result,
// seam fraction, samples (when delivered) and the caller's magnitudes as the call left them are logged.
int LoggedCall(AudioUnit& unit, kvrnaHandle* partner, double offset, int mode, uint8_t framesOnly,
               std::vector<float>& log) {
  std::vector<float> out(256);
  std::vector<float> magnitudes(40);
  for (int k = 0; k < 40; ++k) magnitudes[static_cast<size_t>(k)] = -20.0f - 0.5f * k;
  float fraction = 0.5f;
  const int result = kvrna_getAudioChunk(40, 220.0f, magnitudes.data(), &fraction, nullptr, nullptr, nullptr,
                                         out.data(), 0, nullptr, nullptr, 0.0f, 1.0f, 0.0f, mode, 0.0f, 1.0f, 0.0f,
                                         partner, offset, 0.0, 0.3, 1, 0, framesOnly, 0, 1, 0.0, 0.0, 0.0f, 0.0,
                                         unit.handle);
  log.push_back(static_cast<float>(result));
  log.push_back(fraction);
  if (framesOnly == 0) log.insert(log.end(), out.begin(), out.end());
  log.insert(log.end(), magnitudes.begin(), magnitudes.end());
  return result;
}

TEST_F(KlivFrameReuse, PartnerNamedLateRendersTheSameAudioWithAndWithoutReuse) {
  // The earlier unit renders alone for `lead` frames (and gives frames back), then the later one names
  // it as its partner with an offset that puts the seam `back` seconds behind the earlier unit's own
  // clock: the lookups into frames it gave back used to find later frames, moving the later unit's
  // seam by up to a second (another unit length) and changing the earlier unit's crossfaded frames.
  struct Case {
    int lead;
    double back;
  };
  for (const Case c : {Case{250, 0.1}, Case{250, 0.6}, Case{100, 0.3}, Case{250, -0.3}}) {
    SCOPED_TRACE("lead " + std::to_string(c.lead) + " back " + std::to_string(c.back));
    auto render = [&](bool reuse) {
      tkz::kliv::SetOutputFrameReuse(reuse);
      std::vector<float> log;
      AudioUnit first(db, 0, LabelPath({"soft"}), "multiph", 4.0f, Target::kVibrato, -1200.0f);
      AudioUnit second(db, 1, LabelPath({"soft"}), "a", 1.0f, Target::kGlide, -1200.0f);
      if (!first.configured || !second.configured) return log;
      const double offset = -c.lead * 256.0 / 44100.0 + c.back;
      int recycled = 0;
      bool firstOn = true, secondOn = true;
      for (int frame = 0; frame < 3000 && (firstOn || secondOn); ++frame) {
        if (firstOn) {
          firstOn = LoggedCall(first, nullptr, 0.0, 1, 1, log) == 0 && LoggedCall(first, nullptr, 0.0, 2, 0, log) == 0;
          if (firstOn) recycled = first.handle->state->renderer->voices[0].recycledFrames;
        }
        if (frame < c.lead || !secondOn) continue;
        kvrnaHandle* partner = firstOn ? first.handle : nullptr;
        secondOn = LoggedCall(second, partner, offset, 1, 1, log) == 0 && LoggedCall(second, partner, offset, 2, 0, log) == 0;
      }
      if (reuse && c.lead > 200) {
        EXPECT_GT(recycled, 0);  // frames were given back before the naming
      }
      return log;
    };
    ASSERT_NO_FATAL_FAILURE(ExpectSameWithAndWithoutReuse(render));
  }
}

TEST_F(KlivFrameReuse, LookAheadClockTurnedOnMidUnitReportsTheSameFractions) {
  // A unit rendered on the sample clock alone, then (or every other stretch of blocks) with the
  // look-ahead call before each block: the frames-only position is then seconds behind the sample
  // clock and the seam fraction is measured there, among frames given back when only the sample clock
  // bounded them.
  struct Case {
    int plain;       // blocks on the sample clock alone first
    bool alternate;  // then alternating stretches of that length
  };
  for (const Case c : {Case{200, false}, Case{60, true}}) {
    SCOPED_TRACE("plain " + std::to_string(c.plain) + (c.alternate ? " alternating" : ""));
    auto render = [&](bool reuse) {
      tkz::kliv::SetOutputFrameReuse(reuse);
      std::vector<float> log;
      AudioUnit unit(db, 0, LabelPath({"soft"}), "multiph", 4.0f, Target::kGlide, -1200.0f);
      if (!unit.configured) return log;
      for (int frame = 0; frame < 3000; ++frame) {
        const bool look = c.alternate ? (frame / c.plain) % 2 == 1 : frame >= c.plain;
        int result = 0;
        if (look) result = LoggedCall(unit, nullptr, 0.0, 1, 1, log);
        if (result == 0) result = LoggedCall(unit, nullptr, 0.0, look ? 2 : 0, 0, log);
        if (result != 0) break;
      }
      return log;
    };
    ASSERT_NO_FATAL_FAILURE(ExpectSameWithAndWithoutReuse(render));
  }
}

// Two other units first when asked (one of each side, rendered to their ends), then a unit of the
// attack side rendered to its end and restarted, every call logged.
std::vector<float> RenderAfterOthers(KlivDatabase* db, bool others) {
  if (others) {
    Render(db, 0, "multiph", 4.0f, Target::kVibrato, Calls::kLookAheadThenDeliver);
    Render(db, 1, "a", 1.0f, Target::kGlide, Calls::kOnePerBlock);
  }
  std::vector<float> log;
  AudioUnit unit(db, 1, LabelPath({"soft"}), "multiph", 3.0f, Target::kGlide, -900.0f);
  if (!unit.configured) return log;
  for (int round = 0; round < 2; ++round) {  // to the end, then restarted
    for (int frame = 0; frame < 3000; ++frame) {
      if (LoggedCall(unit, nullptr, 0.0, 1, 1, log) != 0 || LoggedCall(unit, nullptr, 0.0, 2, 0, log) != 0) break;
    }
  }
  return log;
}

TEST_F(KlivFrameReuse, AUnitRendersTheSameAfterOthersLeftTheirFrames) {
  // A renderer starts with the frames ended renderers left (grown to their harmonic counts, holding
  // their last values outside the counts): a unit rendered after other units, and restarted after its
  // end, gives the audio it gives with every frame newly made.
  tkz::kliv::SetOutputFrameReuse(false);
  const std::vector<float> fresh = RenderAfterOthers(db, false);
  tkz::kliv::SetOutputFrameReuse(true);
  const std::vector<float> after = RenderAfterOthers(db, true);
  ASSERT_GT(fresh.size(), 100u * 256);
  EXPECT_EQ(after.size(), fresh.size());
  EXPECT_TRUE(after == fresh);
}


TEST_F(KlivFrameReuse, AUnitRendersTheSameOnTheBuffersEndedRenderersLeft) {
  // As an engine does on its render path: renderers built and ended inside a block cache's scope keep
  // their large buffers there, and the next renderer takes them (cleared where the others wrote).
  // A unit rendered so, after a unit of each side, restarted after its end, gives the audio of a unit
  // on newly mapped buffers.
  const std::vector<float> fresh = RenderAfterOthers(db, false);
  tkz::platform::ZeroedBlockCache cache(512);
  std::vector<float> kept;
  {
    const tkz::platform::ZeroedBlockCacheScope scope(&cache);
    kept = RenderAfterOthers(db, true);
  }
  ASSERT_GT(fresh.size(), 100u * 256);
  EXPECT_EQ(kept.size(), fresh.size());
  EXPECT_TRUE(kept == fresh);
}

TEST_F(KlivFrameReuse, UnitsRenderTheSameAudioOnTheSharedParts) {
  // Renderers built on the process's shared region analysis and voice-effect processor: units of each
  // side, one after another on the same parts and two at once sharing them, give the audio and
  // fractions of units whose renderers build their own. Parts are shared at one rate only.
  ASSERT_NE(tkz::kliv::SharedRendererParts(44100.0f), nullptr);
  EXPECT_EQ(tkz::kliv::SharedRendererParts(48000.0f), nullptr);
  struct Case {
    int side;
    const char* name;
    float duration;
    Target target;
  };
  const Case cases[] = {{0, "multiph", 4.0f, Target::kGlide}, {1, "multiph", 3.0f, Target::kVibrato},
                        {1, "a", 1.0f, Target::kVibrato}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " side " + std::to_string(c.side));
    tkz::kliv::SetSharedRendererParts(false);
    EXPECT_EQ(tkz::kliv::SharedRendererParts(44100.0f), nullptr);
    const Rendered own = Render(db, c.side, c.name, c.duration, c.target, Calls::kLookAheadThenDeliver);
    ASSERT_GT(own.samples.size(), 44100u / 2);
    EXPECT_FALSE(own.lent);
    tkz::kliv::SetSharedRendererParts(true);
    for (int round = 0; round < 2; ++round) {
      const Rendered shared = Render(db, c.side, c.name, c.duration, c.target, Calls::kLookAheadThenDeliver);
      EXPECT_TRUE(shared.lent);
      EXPECT_EQ(shared.samples, own.samples);
      EXPECT_EQ(shared.fractions, own.fractions);
    }
  }
  tkz::kliv::SetSharedRendererParts(false);
  const std::vector<float> ownPartners = RenderPartners(db);
  tkz::kliv::SetSharedRendererParts(true);
  int sharedBlocks = 0;
  const std::vector<float> sharedPartners = RenderPartners(db, &sharedBlocks);
  ASSERT_GT(ownPartners.size(), 100u * 256);
  EXPECT_GT(sharedBlocks, 100);
  EXPECT_TRUE(sharedPartners == ownPartners);
}

TEST_F(KlivFrameReuse, AUnitRendersOnThroughAReleaseOfWhatRenderersShare) {
  // The library terminates while a unit's renderer holds the shared parts and the spare frames of
  // ended renderers are stored: the unit renders on to its end, as without the release (the parts go
  // only once it has ended), and the next unit builds the parts again and renders the same.
  const Rendered plain = Render(db, 1, "multiph", 3.0f, Target::kVibrato, Calls::kLookAheadThenDeliver);
  ASSERT_GT(plain.samples.size(), 100u * 256);
  ASSERT_TRUE(plain.lent);
  const Rendered released = Render(db, 1, "multiph", 3.0f, Target::kVibrato, Calls::kLookAheadThenDeliver, 40);
  EXPECT_TRUE(released.lent);
  EXPECT_TRUE(released.samples == plain.samples);
  EXPECT_TRUE(released.fractions == plain.fractions);
  const Rendered after = Render(db, 1, "multiph", 3.0f, Target::kVibrato, Calls::kLookAheadThenDeliver);
  EXPECT_TRUE(after.lent);
  EXPECT_TRUE(after.samples == plain.samples);
}

TEST_F(KlivFrameReuse, UnitsOnTwoThreadsPassingFramesOnRenderTheirOwnAudio) {
  // Two threads each render two long units one after the other (the second taking the frames the
  // ended renderers left, from either thread): each unit gives the audio it gives with every frame
  // newly made.
  struct Unit {
    int side;
    const char* name;
    float duration;
    Target target;
  };
  const Unit units[2][2] = {{{0, "multiph", 3.0f, Target::kGlide}, {1, "a", 1.0f, Target::kVibrato}},
                            {{1, "multiph", 3.0f, Target::kVibrato}, {0, "multiph", 2.5f, Target::kSteady}}};
  std::vector<float> alone[2][2];
  tkz::kliv::SetOutputFrameReuse(false);
  for (int t = 0; t < 2; ++t) {
    for (int u = 0; u < 2; ++u) {
      const Unit& x = units[t][u];
      alone[t][u] = Render(db, x.side, x.name, x.duration, x.target, Calls::kLookAheadThenDeliver).samples;
    }
  }
  tkz::kliv::SetOutputFrameReuse(true);
  std::vector<float> together[2][2];
  int recycled[2] = {};
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      KlivDatabase* own = kvrna_read_compact_kliv_db(folder_->folder.c_str());
      if (own == nullptr) return;
      for (int u = 0; u < 2; ++u) {
        const Unit& x = units[t][u];
        const Rendered r = Render(own, x.side, x.name, x.duration, x.target, Calls::kLookAheadThenDeliver);
        together[t][u] = r.samples;
        recycled[t] += r.recycled;
      }
      kvrna_free_compact_kliv_db(own);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 2; ++t) {
    EXPECT_GT(recycled[t], 50);
    for (int u = 0; u < 2; ++u) {
      SCOPED_TRACE("thread " + std::to_string(t) + " unit " + std::to_string(u));
      ASSERT_GT(alone[t][u].size(), 44100u / 2);
      EXPECT_TRUE(together[t][u] == alone[t][u]);
    }
  }
}

}  // namespace
}  // namespace kliv_test
