// The audio block export end to end on the fixture database: units in the synthesis instance's calling
// order until the export reports the end, judged by length, pitch against the target curve, finiteness
// and a restart; the levels, the pre-roll and the seam of a block; and the export's handling of
// callers' data it cannot use.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "kliv/db/kliv_database.h"
#include "kliv/db/kliv_key_names.h"
#include "kliv/db/kliv_leaf_chunks.h"
#include "kliv/renderer/kliv_renderer.h"
#include "kliv/samples/kvrna_handle.h"
#include "kliv/samples/sample_track.h"
#include "npw/base/sound_io.h"
#include "npw/sms/frame.h"
#include "npw/sms/generic_track.h"
#include "npw/sms/region.h"
#include "kliv/kliv_audio_fixture.h"
#include "platform/worker_thread.h"
#include "tools/kliv_unit_render.h"

namespace kliv_test {
namespace {

class KlivAudioEndToEnd : public FixtureDatabaseTest {};

TEST_F(KlivAudioEndToEnd, UnitsRenderToTheirEndOnPitch) {
  using kliv_render::Target;
  struct Case {
    int side;
    std::vector<std::string> path;
    const char* name;
    float duration;
    Target target;
  };
  const Case cases[] = {
      {0, {"soft"}, "a", 1.0f, Target::kSteady},         // attack unit, steady target
      {0, {"soft"}, "multiph", 1.5f, Target::kGlide},    // attack unit of the glide sample, glide target
      {1, {"soft"}, "a", 1.0f, Target::kVibrato},        // release unit, vibrato target
      {1, {"plain", "deep"}, "F0", 0.8f, Target::kGlide},  // release unit, glide target
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " side " + std::to_string(c.side));
    kliv_render::UnitSpec spec;
    spec.side = c.side;
    spec.path = c.path;
    spec.name = c.name;
    spec.duration = c.duration;
    spec.target = c.target;
    const kliv_render::UnitResult r = kliv_render::RenderUnit(db, spec);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.finite);
    // The unit ends where its time map reaches the end of the sample's frames: the frames the synthesis
    // held back as look-ahead and the last, partial block are delivered.
    EXPECT_NEAR(static_cast<double>(r.samples.size()), r.expected, 256.0);
    EXPECT_GT(r.pitch.size(), r.samples.size() / 44100.0 / 0.02 * 0.6);  // most windows have one pitch
    EXPECT_LT(r.maxPitchError, 25.0);
    ASSERT_EQ(r.restartBlock.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(r.restartBlock[static_cast<size_t>(i)], r.samples[static_cast<size_t>(i)]) << i;
    float peak = 0.0f;
    for (float v : r.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 100.0f);
    EXPECT_LE(peak, 32767.0f);
  }
}

// The length holds at every hop: the last block is partial by up to a hop less one sample, and the
// frames held back for the synthesis's look-ahead (some hundred samples) are not lost at any hop.
TEST_F(KlivAudioEndToEnd, UnitLengthWithinOneHopAtEveryHop) {
  struct Case {
    int side;
    std::vector<std::string> path;
    const char* name;
    float duration;
  };
  const Case cases[] = {
      {0, {"soft"}, "multiph", 1.5f},
      {1, {"plain", "deep"}, "F0", 0.8f},
  };
  for (const Case& c : cases) {
    for (int hop : {64, 100, 200}) {
      SCOPED_TRACE(std::string(c.name) + " hop " + std::to_string(hop));
      kliv_render::UnitSpec spec;
      spec.side = c.side;
      spec.path = c.path;
      spec.name = c.name;
      spec.duration = c.duration;
      spec.target = kliv_render::Target::kGlide;
      spec.hop = hop;
      const kliv_render::UnitResult r = kliv_render::RenderUnit(db, spec);
      ASSERT_TRUE(r.ok);
      EXPECT_TRUE(r.ended);
      EXPECT_TRUE(r.finite);
      EXPECT_EQ(r.samples.size(), static_cast<size_t>(r.blocks) * static_cast<size_t>(hop));
      EXPECT_NEAR(static_cast<double>(r.samples.size()), r.expected, hop);
      // The unit sounds up to its end and is faded there, not cut: its last samples fall to nearly
      // nothing and everything after the end is silent.
      const size_t end = std::min(r.samples.size(), static_cast<size_t>(r.expected));
      ASSERT_GT(end, 2000u);
      float last = 0.0f, before = 0.0f;
      for (size_t i = end - 10; i < end; ++i) last = std::max(last, std::fabs(r.samples[i]));
      for (size_t i = end - 1500; i < end - 300; ++i) before = std::max(before, std::fabs(r.samples[i]));
      EXPECT_GT(before, 1000.0f);
      EXPECT_LT(last, 0.05f * before);
      for (size_t i = end + 1; i < r.samples.size(); ++i) ASSERT_EQ(r.samples[i], 0.0f) << i;
    }
  }
}

}  // namespace
}  // namespace kliv_test

namespace kliv_test {
namespace {

// A configured unit and the arguments of one export call, any of which a case may spoil.
struct Call {
  int partials = 3;
  float hostF0 = 220.0f;
  std::vector<float> magnitudes = {-20.0f, -26.0f, -30.0f};
  float fraction = 0.0f;
  bool withFraction = true;
  std::vector<float> out = std::vector<float>(256, 0.0f);
  bool withOut = true;
  int curveCount = 0;
  std::vector<float> curveHz = std::vector<float>(40, 1000.0f);
  std::vector<float> curveDb = std::vector<float>(40, -3.0f);
  bool withCurve = true;
  int mode = 2;
  uint8_t framesOnly = 0;
  double silentUntil = 0.0;

  int Run(kvrnaHandle* handle) {
    return kvrna_getAudioChunk(partials, hostF0, magnitudes.empty() ? nullptr : magnitudes.data(),
                               withFraction ? &fraction : nullptr, nullptr, nullptr, nullptr,
                               withOut ? out.data() : nullptr, curveCount, withCurve ? curveHz.data() : nullptr,
                               withCurve ? curveDb.data() : nullptr, 0.0f, 1.0f, 0.0f, mode, 0.0f, 1.0f, 0.0f,
                               nullptr, 0.0, 0.0, 0.0, 0, 0, framesOnly, 0, 1, 0.0, 0.0, 0.0f, silentUntil, handle);
  }
};

TEST_F(KlivAudioEndToEnd, UnusableCallerDataFailsWithNothingChanged) {
  AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  ASSERT_TRUE(unit.configured);
  struct Case {
    const char* what;
    void (*spoil)(Call&);
  };
  const Case cases[] = {
      {"negative partial count", [](Call& c) { c.partials = -1; }},
      {"null magnitudes", [](Call& c) { c.magnitudes.clear(); }},
      {"NaN magnitude", [](Call& c) { c.magnitudes[1] = NAN; }},
      {"NaN host f0", [](Call& c) { c.hostF0 = NAN; }},
      {"NaN fraction", [](Call& c) { c.fraction = NAN; }},
      {"null audio out", [](Call& c) { c.withOut = false; }},
      {"negative curve count", [](Call& c) { c.curveCount = -2; }},
      {"curve without arrays", [](Call& c) {
         c.curveCount = 3;
         c.withCurve = false;
       }},
      {"infinite silent-until time", [](Call& c) { c.silentUntil = INFINITY; }},
  };
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(when) + ": " + c.what);
      Call call;
      c.spoil(call);
      const std::vector<float> magnitudes = call.magnitudes;
      KLIVRenderer* before = unit.handle->state->renderer;
      const int written = before != nullptr ? before->outputWritten : -1;
      EXPECT_EQ(call.Run(unit.handle), 1);
      EXPECT_EQ(unit.handle->state->renderer, before);
      if (before != nullptr) {
        EXPECT_EQ(before->outputWritten, written);
      }
      for (size_t i = 0; i < magnitudes.size(); ++i) {
        if (!std::isnan(magnitudes[i])) {
          EXPECT_EQ(call.magnitudes[i], magnitudes[i]);
        }
      }
    }
  };
  check("before the first block");
  EXPECT_EQ(unit.handle->state->renderer, nullptr);
  // Hops outside 64 .. 256 fail before anything is made.
  for (int hop : {32, 512}) {
    unit.handle->hop = hop;
    Call call;
    EXPECT_EQ(call.Run(unit.handle), 1);
    EXPECT_EQ(unit.handle->state->renderer, nullptr);
  }
  unit.handle->hop = 256;
  // Within a unit a refused call leaves it where it was: the blocks go on as if it had not been made.
  std::vector<float> reference;
  {
    AudioUnit plain(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    for (int b = 0; b < 6; ++b) {
      Call call;
      ASSERT_EQ(call.Run(plain.handle), 0);
      reference.insert(reference.end(), call.out.begin(), call.out.end());
    }
  }
  std::vector<float> interrupted;
  for (int b = 0; b < 6; ++b) {
    Call call;
    ASSERT_EQ(call.Run(unit.handle), 0);
    interrupted.insert(interrupted.end(), call.out.begin(), call.out.end());
    if (b == 2) check("within the unit");
  }
  EXPECT_EQ(interrupted, reference);
}

TEST_F(KlivAudioEndToEnd, CurveCountsModesAndMissingSample) {
  AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  ASSERT_TRUE(unit.configured);
  Call call;
  call.curveCount = 40;  // at most 30 are taken
  call.framesOnly = 1;
  call.mode = 1;
  ASSERT_EQ(call.Run(unit.handle), 0);
  KLIVRenderer* r = unit.handle->state->renderer;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->frequencyCurveCount, 30);
  EXPECT_EQ(r->frequencyCurveHz[29], 1000.0f);
  // Mode 5 leaves the two switches as they were; modes 1 and 2 set them.
  Call running;
  running.framesOnly = 1;
  running.mode = 1;
  for (int i = 0; i < 200 && r->framesOnlyPosition / 44100.0 < unit.handle->state->renderStart + 0.05; ++i) {
    ASSERT_EQ(running.Run(unit.handle), 0);
  }
  EXPECT_EQ(r->synthesizeInFramesOnly, 1);
  running.mode = 5;
  ASSERT_EQ(running.Run(unit.handle), 0);
  EXPECT_EQ(r->synthesizeInFramesOnly, 1);
  EXPECT_EQ(r->forceReshape, 0);
  running.mode = 2;
  ASSERT_EQ(running.Run(unit.handle), 0);
  EXPECT_EQ(r->synthesizeInFramesOnly, 0);
  EXPECT_EQ(r->forceReshape, 1);
  // A unit whose sample frames are gone cannot build its renderer: 1, and nothing is held.
  AudioUnit broken(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  ASSERT_TRUE(broken.configured);
  broken.handle->state->sourceCollection.reset();
  Call first;
  EXPECT_EQ(first.Run(broken.handle), 1);
  EXPECT_EQ(broken.handle->state->renderer, nullptr);
}

TEST_F(KlivAudioEndToEnd, PreRollPassesSeeEveryCallerMagnitudeAsGiven) {
  AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  ASSERT_TRUE(unit.configured);
  // Levels above 0 from the start: the shaping pass then writes its envelope back into the caller's array.
  unit.handle->regShape = KlivLevelShape{0.0f, 0.5f, 1.0f, 0.5f, 0.5f};
  unit.handle->timbreShape = KlivLevelShape{0.0f, 0.5f, 1.0f, 0.5f, 0.5f};
  Call call;
  call.partials = 700;  // more than the 500 a pre-roll once kept
  call.magnitudes.resize(700);
  for (int k = 0; k < 700; ++k) call.magnitudes[static_cast<size_t>(k)] = -20.0f - 0.05f * k;
  const std::vector<float> given = call.magnitudes;
  ASSERT_EQ(call.Run(unit.handle), 0);  // the first call renders the pre-roll
  const KLIVRenderer* r = unit.handle->state->renderer;
  ASSERT_NE(r, nullptr);
  ASSERT_GT(r->outputWritten, 10 * 256);  // several passes
  // The last pass started from the caller's values, all 700 of them.
  for (int k = 0; k < 700; ++k) EXPECT_EQ(r->hostMagnitudeCopy[static_cast<size_t>(k)], given[static_cast<size_t>(k)]) << k;
  // ... and the array did come back rewritten from the passes.
  int rewritten = 0;
  for (int k = 500; k < 700; ++k) rewritten += call.magnitudes[static_cast<size_t>(k)] != given[static_cast<size_t>(k)];
  EXPECT_GT(rewritten, 100);
}


TEST_F(KlivAudioEndToEnd, OverlappingUnitsCrossfadeWithTheirPartner) {
  // Two units rendered together, each naming the other as its partner with the magnitude crossfade on
  // over the whole of the first: the crossfade writes the partner's frames too, which is safe because
  // both are rendered by this one thread.
  AudioUnit first(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  AudioUnit second(db, 1, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  ASSERT_TRUE(first.configured);
  ASSERT_TRUE(second.configured);
  std::vector<float> out(256);
  auto call = [&](AudioUnit& unit, AudioUnit& other, int mode, uint8_t framesOnly) {
    float fraction = 0.5f;
    return kvrna_getAudioChunk(0, 220.0f, nullptr, &fraction, nullptr, nullptr, nullptr, out.data(), 0, nullptr,
                               nullptr, 0.0f, 1.0f, 0.0f, mode, 0.0f, 1.0f, 0.0f, other.handle, 0.0, 0.0, 1.0, 1, 0,
                               framesOnly, 0, 1, 0.0, 0.0, 0.0f, 0.0, unit.handle);
  };
  int firstBlocks = 0, secondBlocks = 0;
  bool firstOn = true, secondOn = true;
  for (int frame = 0; frame < 1500 && (firstOn || secondOn); ++frame) {
    if (firstOn) {
      firstOn = call(first, second, 1, 1) == 0 && call(first, second, 2, 0) == 0;
      for (float v : out) ASSERT_TRUE(std::isfinite(v));
      firstBlocks += firstOn;
    }
    if (secondOn) {
      secondOn = call(second, first, 1, 1) == 0 && call(second, first, 2, 0) == 0;
      for (float v : out) ASSERT_TRUE(std::isfinite(v));
      secondBlocks += secondOn;
    }
  }
  EXPECT_FALSE(firstOn);
  EXPECT_FALSE(secondOn);
  EXPECT_GT(firstBlocks, 100);
  EXPECT_GT(secondBlocks, 100);
}


TEST_F(KlivAudioEndToEnd, RendererBuiltAheadRendersTheSameAndIsNoPartnerBeforeItStarts) {
  // Two overlapping units called as the synthesis instance calls them: the first starts at once and
  // names the second as its partner throughout; the second starts 60 blocks later, after an f0 edit
  // made once its renderer was built ahead. Built ahead (with no step of work ahead; or with the
  // first's sample frames all split ahead, the second's only partly), every block, fraction and caller
  // magnitude is as when each first call builds its renderer: until the second starts, the first finds
  // no partner. A third unit built ahead and never started goes with its handle. The edit raises the
  // second's pitch, or lowers it far enough that its output frames need more harmonics than were made
  // room for ahead (a prepared unit's frames then take the arrays of its wide ones).
  constexpr int kLead = 60;
  float edit = 150.0f;
  // kPrepared: everything made ahead in one call, as the engine's worker does, the worker topping the
  // frame pools up while the units render.
  enum class Ahead { kNone, kBuiltOnly, kWithSteps, kPrepared };
  // The splits each unit's decomposition took from the split made ahead; whether the second's storage
  // for it (made ahead over its first frames only) went once the decomposition had passed them, while
  // the second still rendered.
  int32_t firstTaken = 0;
  int32_t secondTaken = 0;
  bool secondFreed = false;
  auto render = [&](Ahead ahead) {
    std::vector<float> log;
    firstTaken = secondTaken = 0;
    secondFreed = false;
    AudioUnit first(db, 0, LabelPath({"soft"}), "multiph", 1.5f, Target::kGlide, -1200.0f);
    AudioUnit second(db, 1, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    AudioUnit unused(db, 1, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    if (!first.configured || !second.configured || !unused.configured) return log;
    if (ahead == Ahead::kPrepared) {
      for (AudioUnit* unit : {&first, &second, &unused}) {
        EXPECT_EQ(tkz::kliv::PrepareUnit(unit->handle), 0);
        EXPECT_EQ(unit->handle->state->renderer, nullptr);
        const KLIVRenderer* prepared = unit->handle->state->preparedRenderer;
        EXPECT_NE(prepared, nullptr);
        if (prepared != nullptr) {
          EXPECT_EQ(prepared->FramesSplitAhead(), prepared->analysedRegion->FrameCount());
          EXPECT_TRUE(prepared->frameStock.Enabled());
          EXPECT_GT(prepared->framePool.Available(), 100);
        }
      }
    } else if (ahead != Ahead::kNone) {
      for (AudioUnit* unit : {&first, &second, &unused}) {
        EXPECT_EQ(tkz::kliv::PrepareUnitRenderer(unit->handle), 0);
        EXPECT_EQ(unit->handle->state->renderer, nullptr);
      }
    }
    if (ahead == Ahead::kWithSteps) {
      int steps = 0;
      while (steps < 1000 && tkz::kliv::PrepareUnitRendererStep(first.handle, 16) != 0) ++steps;
      EXPECT_GT(steps, 3);
      EXPECT_EQ(tkz::kliv::PrepareUnitRendererStep(first.handle, 16), 0);  // nothing left
      // Every one of the first's sample frames was split ahead.
      const KLIVRenderer* prepared = first.handle->state->preparedRenderer;
      EXPECT_NE(prepared, nullptr);
      if (prepared != nullptr) {
        EXPECT_EQ(prepared->FramesSplitAhead(), prepared->analysedRegion->FrameCount());
        EXPECT_TRUE(prepared->HoldsSplitAhead());
      }
      for (int i = 0; i < 3; ++i) EXPECT_EQ(tkz::kliv::PrepareUnitRendererStep(second.handle, 16), 1);
      EXPECT_EQ(tkz::kliv::PrepareUnitRendererStep(unused.handle, 16), 1);
    }
    int m = 0;
    float* times = nullptr;
    float* pitches = nullptr;
    if (kvrna_getsynf0(&m, &times, &pitches, second.handle) != 0 || m < 1) return log;
    std::vector<float> raised(pitches, pitches + m);
    for (float& p : raised) p += edit;
    if (kvrna_modifysynf0(m, times, raised.data(), second.handle) != 0) return log;
    std::vector<float> out(256);
    std::vector<float> magnitudes(40);
    auto call = [&](AudioUnit& unit, AudioUnit& other, int mode, uint8_t framesOnly) {
      for (int k = 0; k < 40; ++k) magnitudes[static_cast<size_t>(k)] = -20.0f - 0.5f * k;
      float fraction = 0.5f;
      const int result = kvrna_getAudioChunk(40, 220.0f, magnitudes.data(), &fraction, nullptr, nullptr, nullptr,
                                             out.data(), 0, nullptr, nullptr, 0.0f, 1.0f, 0.0f, mode, 0.0f, 1.0f,
                                             0.0f, other.handle, 0.0, 0.0, 1.0, 1, 0, framesOnly, 0, 1, 0.0, 0.0,
                                             0.0f, 0.0, unit.handle);
      log.push_back(static_cast<float>(result));
      log.push_back(fraction);
      if (framesOnly == 0) log.insert(log.end(), out.begin(), out.end());
      log.insert(log.end(), magnitudes.begin(), magnitudes.end());
      return result;
    };
    bool firstOn = true, secondOn = true;
    for (int frame = 0; frame < 1500 && (firstOn || secondOn); ++frame) {
      if (firstOn) firstOn = call(first, second, 1, 1) == 0 && call(first, second, 2, 0) == 0;
      if (const KLIVRenderer* r = first.handle->state->renderer; r != nullptr) {
        firstTaken = std::max(firstTaken, r->SplitsTakenFromAhead());
      }
      if (const KLIVRenderer* r = second.handle->state->renderer; r != nullptr) {
        secondTaken = std::max(secondTaken, r->SplitsTakenFromAhead());
        secondFreed = secondFreed || (secondTaken > 0 && !r->HoldsSplitAhead());
      }
      if (frame < kLead || !secondOn) continue;
      secondOn = call(second, first, 1, 1) == 0 && call(second, first, 2, 0) == 0;
    }
    // Prepared, a unit that ended on the render thread keeps its renderer for its handle to free.
    for (const AudioUnit* unit : {&first, &second}) {
      EXPECT_EQ(unit->handle->state->renderer, nullptr);
      EXPECT_EQ(unit->handle->state->endedRenderer != nullptr, ahead == Ahead::kPrepared);
    }
    return log;
  };
  for (const float cents : {150.0f, -1500.0f}) {
    SCOPED_TRACE(cents);
    edit = cents;
    const std::vector<float> built = render(Ahead::kNone);
    ASSERT_GT(built.size(), 200u * 256);
    ASSERT_TRUE(tkz::platform::StartWorker());
    for (Ahead ahead : {Ahead::kBuiltOnly, Ahead::kWithSteps, Ahead::kPrepared}) {
      SCOPED_TRACE(ahead == Ahead::kBuiltOnly ? "built only" : ahead == Ahead::kWithSteps ? "with steps" : "prepared");
      const std::vector<float> log = render(ahead);
      EXPECT_EQ(log.size(), built.size());
      EXPECT_TRUE(log == built);
      if (ahead == Ahead::kWithSteps || ahead == Ahead::kPrepared) {
        EXPECT_GT(firstTaken, 100);
        EXPECT_GT(secondTaken, 0);
        // Split ahead over its first frames only, the second gives that storage back once past them.
        if (ahead == Ahead::kWithSteps) {
          EXPECT_TRUE(secondFreed);
        }
      } else {
        EXPECT_EQ(firstTaken, 0);
        EXPECT_EQ(secondTaken, 0);
      }
    }
    tkz::platform::StopWorker();
  }
}

TEST_F(KlivAudioEndToEnd, ARendererBoundAgainSplitsItsNewSampleFromTheStart) {
  // A renderer built ahead and split ahead over one sample, then bound to another, keeps nothing of the
  // first sample's split: the split ahead starts again at the new sample's first frame.
  AudioUnit other(db, 1, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  AudioUnit unit(db, 0, LabelPath({"soft"}), "multiph", 1.5f, Target::kGlide, -1200.0f);
  ASSERT_TRUE(unit.configured && other.configured);
  ASSERT_EQ(tkz::kliv::PrepareUnitRenderer(unit.handle), 0);
  int steps = 0;
  while (steps < 1000 && tkz::kliv::PrepareUnitRendererStep(unit.handle, 16) != 0) ++steps;
  KLIVRenderer* renderer = unit.handle->state->preparedRenderer;
  ASSERT_NE(renderer, nullptr);
  ASSERT_GT(renderer->FramesSplitAhead(), 16);
  NPW::CSMSGenericTrack* track = tkz::kliv::SampleTrack(*other.handle->state);
  ASSERT_NE(track, nullptr);
  NPW::CSMSRegion* region = track->RegionAt(0);
  ASSERT_NE(region, nullptr);
  ASSERT_GT(region->FrameCount(), 16);
  renderer->BindSample(other.handle->hop, region, &other.handle->state->sound, other.handle->state->effectParameters);
  EXPECT_EQ(renderer->FramesSplitAhead(), 0);
  EXPECT_TRUE(renderer->SplitSourceFramesAhead(16));
  EXPECT_EQ(renderer->FramesSplitAhead(), 16);
}

TEST_F(KlivAudioEndToEnd, SeamFractionsOutsideTheirRangeDoNotMoveFramesAway) {
  // The seam falls at the caller's fraction of the way between two output frames; a fraction of 1e30
  // is taken as 1, so the frames stay where the unit is.
  AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  ASSERT_TRUE(unit.configured);
  for (int b = 0; b < 80; ++b) {
    Call call;
    call.fraction = b % 2 == 0 ? 1e30f : -1e30f;
    call.framesOnly = b % 2;
    call.mode = 1;
    if (call.Run(unit.handle) != 0) break;
  }
  const KLIVRenderer* r = unit.handle->state->renderer;
  ASSERT_NE(r, nullptr);
  const NPW::CSMSRegion& out = *r->voices[0].outputRegion;
  ASSERT_GT(out.FrameCount(), 0);
  for (int i = 0; i < out.FrameCount(); ++i) {
    EXPECT_GE(out.FrameAt(i)->time, -0.1);
    EXPECT_LT(out.FrameAt(i)->time, 10.0);
  }
}


TEST_F(KlivAudioEndToEnd, UnitsOnTwoThreadsSoundAsOneAtATime) {
  // Everything a renderer writes is its own (random sequence included): two units rendered at the same
  // time on two threads, each over its own open database, give what each gives alone.
  kliv_render::UnitSpec glide;
  glide.path = {"soft"};
  glide.name = "multiph";
  glide.duration = 1.0f;
  glide.target = kliv_render::Target::kGlide;
  kliv_render::UnitSpec vibrato = glide;
  vibrato.side = 1;
  vibrato.name = "a";
  vibrato.target = kliv_render::Target::kVibrato;
  // Together first: run on its own, the test also has the two threads build the process-wide tables
  // at the same time.
  std::vector<float> together[2];
  std::thread threads[2];
  const kliv_render::UnitSpec* specs[2] = {&glide, &vibrato};
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      KlivDatabase* own = kvrna_read_compact_kliv_db(folder_->folder.c_str());
      if (own == nullptr) return;
      together[t] = kliv_render::RenderUnit(own, *specs[t]).samples;
      kvrna_free_compact_kliv_db(own);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<float> aloneGlide = kliv_render::RenderUnit(db, glide).samples;
  const std::vector<float> aloneVibrato = kliv_render::RenderUnit(db, vibrato).samples;
  ASSERT_FALSE(aloneGlide.empty());
  EXPECT_EQ(together[0], aloneGlide);
  EXPECT_EQ(together[1], aloneVibrato);
}


TEST_F(KlivAudioEndToEnd, ConfigurationAndF0EditsRefuseUnusableArraysWithNothingChanged) {
  AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
  ASSERT_TRUE(unit.configured);
  Call first;
  ASSERT_EQ(first.Run(unit.handle), 0);
  const KLIVRenderer* renderer = unit.handle->state->renderer;
  ASSERT_NE(renderer, nullptr);
  std::vector<float> times = unit.times, targets = unit.targets, overrides = unit.overrides;
  const int n = static_cast<int>(times.size());
  auto configure = [&](int count, const float* t, const float* f0, const float* o, float duration) {
    return kvrna_setconfig(0.5f, 1.0f, 0.5f, 0.5f, 0.5f, duration, count, t, f0, o, nullptr, nullptr, unit.handle);
  };
  std::vector<float> nanTargets = targets;
  nanTargets[3] = NAN;
  std::vector<float> infiniteTimes = times;
  infiniteTimes[2] = INFINITY;
  EXPECT_EQ(configure(0, times.data(), targets.data(), overrides.data(), 1.0f), 1);
  EXPECT_EQ(configure(n, nullptr, targets.data(), overrides.data(), 1.0f), 1);
  EXPECT_EQ(configure(n, times.data(), nanTargets.data(), overrides.data(), 1.0f), 1);
  EXPECT_EQ(configure(n, infiniteTimes.data(), targets.data(), overrides.data(), 1.0f), 1);
  EXPECT_EQ(configure(n, times.data(), targets.data(), overrides.data(), NAN), 1);
  EXPECT_EQ(unit.handle->state->renderer, renderer);  // the unit goes on
  EXPECT_FLOAT_EQ(unit.handle->targetDuration, 1.0f);
  int count = 0;
  float* f0Times = nullptr;
  float* f0Values = nullptr;
  ASSERT_EQ(kvrna_getsynf0(&count, &f0Times, &f0Values, unit.handle), 0);
  ASSERT_GT(count, 2);
  const std::vector<float> before(f0Values, f0Values + count);
  std::vector<float> edit(before);
  edit[1] = NAN;
  const std::vector<float> editTimes(f0Times, f0Times + count);
  EXPECT_EQ(kvrna_modifysynf0(count, editTimes.data(), edit.data(), unit.handle), 1);
  EXPECT_EQ(kvrna_modifysynf0(0, editTimes.data(), before.data(), unit.handle), 1);
  EXPECT_EQ(kvrna_modifysynf0(count, nullptr, before.data(), unit.handle), 1);
  EXPECT_EQ(std::vector<float>(f0Values, f0Values + count), before);
}

}  // namespace
}  // namespace kliv_test

namespace kliv_test {
namespace {

// The fixture database with the attack sample "soft/a" given a reg shape that starts on its plateau:
// only such a sample keeps the secondary gain its join measures (one whose reg level rises fades in
// by itself, and the measurement gives it none).
struct FlatRegStartDatabase {
  FlatRegStartDatabase() {
    char pattern[] = "/tmp/tkz_kliv_flatreg_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return;
    folder = made;
    NPW::CDBKLIV root;
    kliv_fixture::BuildDatabase(root);
    auto* attack = static_cast<NPW::CChunkArray*>(root.FindChild("attack"));
    auto* soft = static_cast<NPW::CChunkArray*>(NPW::FindChildByName(attack, "soft"));
    auto* sample = soft != nullptr ? static_cast<NPW::CChunkArray*>(NPW::FindChildByName(soft, "a")) : nullptr;
    auto* config = sample != nullptr ? static_cast<NPW::CDBKLIVConfig*>(NPW::FindChildByName(sample, "config")) : nullptr;
    if (config == nullptr) return;
    config->values[tkz::kliv::kRegShape] = 0.0f;  // lh, percent: no rise
    root.SetName((folder + "/kliv").c_str());
    ok = root.SaveFile() == 0;
  }
  ~FlatRegStartDatabase() {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  std::string folder;
  bool ok = false;
};

// A level shape with linear ends (lv = rv = 0.5) at x, written out from its definition.
double LinearShape(double x, const KlivLevelShape& s) {
  x = std::clamp(x, 0.0, 1.0);
  const double rise = x / s.lh < 1.0 ? s.top * x / s.lh : s.top;
  const double fall = (1.0 - x) / (1.0 - s.rh) < 1.0 ? (1.0 - x) / (1.0 - s.rh) : 1.0;
  return rise * fall;
}

// One delivering block of the sample clock (mode 2) with the caller's magnitudes, gain offset and
// exc output.
int DeliverBlock(kvrnaHandle* handle, std::vector<float>& magnitudes, float gainOffset, float* excOut,
                 float* fraction, std::vector<float>& out) {
  return kvrna_getAudioChunk(static_cast<int>(magnitudes.size()), 220.0f, magnitudes.data(), fraction, excOut, nullptr,
                             nullptr, out.data(), 0, nullptr, nullptr, 0.0f, 1.0f, 0.0f, 2, gainOffset, 1.0f, 0.0f,
                             nullptr, 0.0, 0.0, 0.0, 0, 0, 0, 0, 1, 0.0, 0.0, 0.0f, 0.0, handle);
}

TEST(KlivAudioBlockLevels, SecondaryGainFadesOutOverTheTimbreRiseAndExcFollowsItsShape) {
  FlatRegStartDatabase folder;
  ASSERT_TRUE(folder.ok);
  KlivDatabase* db = kvrna_read_compact_kliv_db(folder.folder.c_str());
  ASSERT_NE(db, nullptr);
  {
    AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    ASSERT_TRUE(unit.configured);
    kvrnaHandle* h = unit.handle;
    // Levels that differ from one another, so that the exc output cannot be another shape's value.
    ASSERT_EQ(kvrna_setconfig(0.5f, 1.0f, 0.5f, 0.6f, 0.8f, 1.0f, static_cast<int>(unit.times.size()),
                              unit.times.data(), unit.targets.data(), unit.overrides.data(), nullptr, nullptr, h),
              0);
    ASSERT_EQ(h->regShape.lh, 0.0f);
    const KlivLevelShape exc = h->excShape;
    ASSERT_EQ(exc.lv, 0.5f);
    ASSERT_EQ(exc.rv, 0.5f);
    ASSERT_EQ(exc.top, 0.8f);
    // The host at the join: partials of 220 Hz, the spectrum after the join 30 dB below the one before.
    std::vector<float> hz(20), before(20), after(20);
    for (int k = 0; k < 20; ++k) {
      hz[static_cast<size_t>(k)] = 220.0f * static_cast<float>(k + 1);
      before[static_cast<size_t>(k)] = -10.0f - static_cast<float>(k);
      after[static_cast<size_t>(k)] = before[static_cast<size_t>(k)] - 30.0f;
    }
    float gainOut = 0.0f;
    ASSERT_EQ(kvrna_compute_gain_and_f0(20, hz.data(), before.data(), 20, hz.data(), after.data(), &gainOut, nullptr, h),
              0);
    const double secondary = h->state->secondaryGain;
    ASSERT_GT(std::fabs(secondary), 3.0);
    EXPECT_EQ(gainOut, h->state->secondaryGain);

    const double rate = h->sampleRate;
    const double start = h->state->renderStart;
    const double span = h->state->renderEnd - start;
    const double fadeEnd = start + span * h->timbreShape.lh;
    ASSERT_GT(fadeEnd - start, 0.05);
    const float gainOffset = 2.0f;
    int partFaded = 0, rising = 0, plateau = 0, falling = 0;
    bool ended = false;
    for (int block = 0; block < 2000 && !ended; ++block) {
      SCOPED_TRACE(block);
      const KLIVRenderer* renderer = h->state->renderer;
      const double H = renderer != nullptr ? renderer->outputWritten / rate : 0.0;  // the output time
      std::vector<float> magnitudes(40);
      for (int k = 0; k < 40; ++k) magnitudes[static_cast<size_t>(k)] = -20.0f - 0.5f * static_cast<float>(k);
      const std::vector<float> given = magnitudes;
      float excOut = -1.0f, fraction = 0.0f;
      std::vector<float> out(256);
      ended = DeliverBlock(h, magnitudes, gainOffset, &excOut, &fraction, out) != 0;
      // The exc output is the exc shape at the block's output time (the call that ends the unit too).
      const double x = (H - start) / span;
      EXPECT_NEAR(excOut, LinearShape(x, exc), 1e-5);
      rising += x > 0.0 && x < exc.lh;
      plateau += x > exc.lh && x < exc.rh;
      falling += x > exc.rh && x < 1.0;
      if (ended) break;
      // Up to the end of the timbre shape's rise the renderer is handed the caller's magnitudes lowered
      // by the share of the secondary gain still to fade and by the caller's offset; after it, as given.
      double offset = 0.0;
      if (H <= fadeEnd) {
        const double q = std::clamp((fadeEnd - H) / (fadeEnd - start), 0.0, 1.0);
        offset = -secondary * q - gainOffset;
        partFaded += q > 0.0 && q < 1.0;
      }
      const KLIVRenderer* r = h->state->renderer;
      ASSERT_NE(r, nullptr);
      for (int k = 0; k < 40; ++k) {
        ASSERT_NEAR(r->hostMagnitudeCopy[static_cast<size_t>(k)], given[static_cast<size_t>(k)] + offset, 1e-4) << k;
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_GT(partFaded, 10);  // the fade is walked block by block
    EXPECT_GT(rising, 5);
    EXPECT_GT(plateau, 50);
    EXPECT_GT(falling, 5);
  }
  kvrna_free_compact_kliv_db(db);
}

TEST_F(KlivAudioEndToEnd, PreRollStopsABlockPastTheRenderStartAndDeliversFromIt) {
  // A render start between blocks: the unit is planned on 256-sample blocks and pulled in 200-sample
  // ones. The pre-roll renders whole blocks until the output time is within half a sample of the
  // render start plus a block; the first block delivered then begins at the render start's sample,
  // the pending offset making up the difference, and the blocks after it follow without a gap.
  for (float seamFraction : {0.25f, 0.75f}) {
    SCOPED_TRACE(seamFraction);
    AudioUnit unit(db, 0, LabelPath({"soft"}), "a", 1.0f, Target::kSteady, -1200.0f);
    ASSERT_TRUE(unit.configured);
    kvrnaHandle* h = unit.handle;
    const int hop = 200;
    h->hop = hop;
    const double rate = h->sampleRate;
    const double start = h->state->renderStart;
    int64_t written = 0;
    while (start + static_cast<double>(hop) / rate > (written + 0.5) / rate) written += hop;
    const int64_t startSample = std::llround(start * rate);
    ASSERT_NE(written - hop, startSample);  // the start is off the block grid

    std::vector<float> delivered;
    for (int block = 0; block < 30; ++block) {
      std::vector<float> magnitudes;
      std::vector<float> out(static_cast<size_t>(hop));
      float fraction = seamFraction;
      ASSERT_EQ(DeliverBlock(h, magnitudes, 0.0f, nullptr, &fraction, out), 0);
      const KLIVRenderer* r = h->state->renderer;
      ASSERT_NE(r, nullptr);
      if (block == 0) {
        EXPECT_EQ(r->outputWritten, written);
        EXPECT_EQ(r->seamTime, -1.0);  // the seam applies to the pre-roll alone
        // The seam: a block past the first block boundary at or after the render start. The output
        // frames around it were moved to put it at the caller's fraction of the way between them.
        const double seam = (std::floor((rate * start - 1.0) / hop) + 1.0) * hop / rate + hop / rate;
        const NPW::CSMSRegion& frames = *r->voices[0].outputRegion;
        bool found = false;
        for (int i = 1; i < frames.FrameCount() && !found; ++i) {
          const double p = frames.FrameAt(i - 1)->time, o = frames.FrameAt(i)->time;
          if (p < seam && seam <= o) {
            found = true;
            EXPECT_NEAR((seam - p) / (o - p), seamFraction, 1e-6);
          }
        }
        EXPECT_TRUE(found);
      }
      delivered.insert(delivered.end(), out.begin(), out.end());
    }
    std::vector<float> sound(delivered.size());
    ASSERT_NE(h->state->sound, nullptr);
    h->state->sound->GetFloatSamples(sound.data(), static_cast<int>(sound.size()), static_cast<int>(startSample));
    float peak = 0.0f;
    for (float v : sound) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 100.0f);
    for (size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], sound[i]) << i;
  }
}

}  // namespace
}  // namespace kliv_test
