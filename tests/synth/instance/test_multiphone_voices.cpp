// Multiphone voices against a recording stand-in for the KLIV engine: which voices a note's request
// makes, what the set-up hands the engine, the fade states over frames, the chunk calls' arguments,
// the pitch hand-over between overlapping voices, retirement, and what the engine may return.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/output_block.h"
#include "platform/worker_thread.h"
#include "score/track_timeline.h"
#include "support/fake_kliv_service.h"
#include "support/returns_while_held.h"
#include "synth/instance_fixture.h"
#include "synth/instance/multiphone_fake_engine.h"
#include "synth/multiphone/multiphone_voice.h"
#include "synth/instance/voiced_renderers.h"

namespace TKZ5::test {
namespace {

constexpr int32_t kKlivId = 7;
constexpr double kPeriod = 256.0 / 44100.0;
constexpr int32_t kLookAhead = 34;  // floor(0.2 s / period) at 44,100 Hz with a 256-sample hop
const MidiEventList kNoEvents{};

class MultiphoneTest : public InstanceFixture {
 protected:
  static void SetUpTestSuite() {
    MakeCatalogue();
    catalogue_->AddKlivDatabase(u"mp", "/kliv/mp/", kKlivId);
    service_ = new tkz::test::FakeKlivService();
    service_->folders["/kliv/mp/"].sides[0].push_back(tkz::test::FakeKlivService::MakeLabel(0, "soft", {"soft"}));
    registry_ = new VoiceRegistry();
    registry_->SetVoiceCatalogue(catalogue_);
    registry_->SetKlivService(service_);
    ASSERT_NO_FATAL_FAILURE(InitializeRegistry());
    ASSERT_NE(registry_->FindKlivDatabase(kKlivId), nullptr);
  }
  static void TearDownTestSuite() {
    InstanceFixture::TearDownTestSuite();
    delete service_;
  }

  void SetUp() override {
    instance_ = std::make_unique<SynthInstance>(registry_, nullptr);
    Begin(*instance_);
    engine_.Activate();
    instance_->SetKlivEngineCalls(&FakeKlivEngine::Calls());
  }
  void TearDown() override {
    if (instance_ != nullptr) instance_->Stop();
  }

  // A lead-in of `lead` frames and the note event E after it: vowel "a" at `pitch` cents, its lead
  // length (split point) `split`; a note record over E with the multiphone request of `kind`.
  NoteRecord& PlaceNote(int32_t lead, int32_t length, int32_t kind, float pitch = 0.0f, int32_t split = 60,
                        float amount = 0.5f) {
    Place(*instance_, lead, "a", nullptr, pitch);
    NoteEvent* e = Place(*instance_, length, "a", nullptr, pitch);
    e->splitPoint = split;
    TrackTimeline& timeline = *instance_->GetTimeline();
    NoteRecordIterator it = timeline.PushNoteRecord(lead, lead + length, lead, length, 0);
    NoteRecord& r = *it;
    r.multiphoneKind = kind;
    for (MultiphoneRef* part : {&r.first, &r.second}) {
      part->databaseId = kKlivId;
      part->firstScale = 0.5f;
      part->secondScale = amount;
    }
    for (int32_t f = lead; f < lead + length; ++f) timeline.FrameSlotAt(f)->note = &r;
    return r;
  }
  int32_t Trigger() {
    const FrameSlot& slot = *instance_->GetTimeline()->FrameSlotAt(0);
    return instance_->RenderMultiphoneUnit(0, slot, 0.0f);
  }
  const std::vector<std::unique_ptr<KlivVoice>>& Voices() const { return instance_->GetMultiphoneVoices(); }
  void RenderFrames(int n) {
    OutputBlock block;
    for (int i = 0; i < n; ++i) ASSERT_EQ(instance_->RenderBlock(kNoEvents, &block, nullptr), 0);
  }

  static tkz::test::FakeKlivService* service_;
  FakeKlivEngine engine_;
  std::unique_ptr<SynthInstance> instance_;
};

tkz::test::FakeKlivService* MultiphoneTest::service_ = nullptr;

TEST_F(MultiphoneTest, RequestKindDecidesTheVoicesOfOneTrigger) {
  struct Case {
    int32_t kind;
    std::vector<int> sides;  // the sides loaded, in order
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {2, {0}}, {3, {0, 1}}, {4, {}}, {-1, {}}, {1 << 30, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TearDown();
    engine_ = FakeKlivEngine{};
    SetUp();
    PlaceNote(kLookAhead, 100, c.kind);
    EXPECT_EQ(Trigger(), 0);
    EXPECT_EQ(engine_.loadedSides, c.sides);
    ASSERT_EQ(Voices().size(), c.sides.size());
    for (size_t i = 0; i < c.sides.size(); ++i) EXPECT_EQ(Voices()[i]->attack, c.sides[i] == 0 ? 1 : 0);
  }
}

TEST_F(MultiphoneTest, TriggerLiesThirtyFourFramesAhead) {
  // A note whose multiphone start is 33 or 35 frames ahead makes nothing; at 34 it makes its voice.
  for (int32_t lead : {33, 35, 34}) {
    SCOPED_TRACE(lead);
    TearDown();
    engine_ = FakeKlivEngine{};
    SetUp();
    PlaceNote(lead, 100, 2);
    Trigger();
    EXPECT_EQ(Voices().size(), lead == kLookAhead ? 1u : 0u);
  }
  // Without a note at the look-ahead frame the trigger reports it.
  TearDown();
  SetUp();
  Place(*instance_, 200, "a");
  EXPECT_EQ(Trigger(), -1);
}

TEST_F(MultiphoneTest, LevelsFollowTheAmountAndThinOutAboveTwoOctaves) {
  struct Case {
    float amount;
    float pitch;  // note pitch of the current frame, cents
    float pitchLevel, otherLevel;
  };
  // Sample levels 1 (pitch) and 0.5 (timbre, exc, reg).
  const Case cases[] = {
      {0.3f, 0.0f, 0.6f, 0.3f},  {0.6f, 0.0f, 1.0f, 0.6f},  {0.5f, 3000.0f, 1.0f, 0.25f},
      {0.5f, 3600.0f, 1.0f, 0.0f}, {0.5f, 3700.0f, 1.0f, 0.0f}, {0.0f, 0.0f, -1.0f, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amount << " at " << c.pitch);
    TearDown();
    engine_ = FakeKlivEngine{};
    engine_.scripts[0].info.f0Level = 1.0f;
    SetUp();
    PlaceNote(kLookAhead, 100, 2, c.pitch, 60, c.amount);
    Trigger();
    if (c.pitchLevel < 0.0f) {  // an amount of 0 asks for nothing
      EXPECT_TRUE(Voices().empty());
      EXPECT_EQ(engine_.created, 0);
      continue;
    }
    ASSERT_EQ(engine_.configs.size(), 1u);
    const ConfigCall& config = engine_.configs[0];
    EXPECT_FLOAT_EQ(config.levels[0], 0.5f);  // the set-up level
    EXPECT_NEAR(config.levels[1], c.pitchLevel, 1e-6);
    for (int k = 2; k < 5; ++k) EXPECT_NEAR(config.levels[k], c.otherLevel, 1e-6) << k;
  }
}

TEST_F(MultiphoneTest, SetUpHandsTheEngineEveryFrameOfTheRegion) {
  // The render loop triggers the request at frame 16; an F0-only attack starts at the note start,
  // frame 6, ten frames before it: every entry of the arrays is written, the times a frame apart from
  // 0 and the targets at the frames' pitch.
  engine_.scripts[0].info.f0Fallback = 1;
  NoteRecord& r = PlaceNote(50, 100, 2, 200.0f);
  r.soundStart = 6;
  RenderFrames(17);
  ASSERT_EQ(engine_.configs.size(), 1u);
  const ConfigCall& config = engine_.configs[0];
  // The region runs from 6 to S + lead length + 1 (the forward walk's end within E).
  ASSERT_EQ(config.n, 50 + 61 - 6 + 1);
  EXPECT_NEAR(config.duration, config.n * kPeriod, 1e-5);
  EXPECT_FALSE(config.withCurves);
  for (int k = 0; k < config.n; ++k) {
    ASSERT_NEAR(config.times[static_cast<size_t>(k)], k * kPeriod, 1e-5) << k;
    ASSERT_NEAR(config.targets[static_cast<size_t>(k)], 200.0f, 0.01) << k;
    ASSERT_EQ(config.overrides[static_cast<size_t>(k)], -FLT_MAX) << k;
  }
  ASSERT_EQ(Voices().size(), 1u);
  EXPECT_DOUBLE_EQ(Voices()[0]->onset, 6 * kPeriod);
}

TEST_F(MultiphoneTest, ARegionAsLongAsTheTimelineHasItsVoiceAndALongerOneNone) {
  // As above, the F0-only attack's region running back from frame 111 to the note's sound start: a
  // region longer than the timeline would read frames the timeline has reused, and outgrow the storage
  // the set-up was given at Start, so it makes no voice.
  const int32_t frames = instance_->GetTimeline()->FrameCount();
  ASSERT_GT(frames, 1000);
  for (const int32_t n : {frames, frames + 1}) {
    SCOPED_TRACE(n - frames);
    TearDown();
    engine_ = FakeKlivEngine{};
    engine_.scripts[0].info.f0Fallback = 1;
    SetUp();
    NoteRecord& r = PlaceNote(50, 100, 2, 200.0f);
    r.soundStart = 50 + 61 + 1 - n;
    RenderFrames(17);
    if (n == frames) {
      // Set up over the whole region (the voice, sounding long before frame 17, has ended by then).
      ASSERT_EQ(engine_.configs.size(), 1u);
      EXPECT_EQ(engine_.configs[0].n, n);
    } else {
      EXPECT_TRUE(engine_.configs.empty());
      EXPECT_TRUE(Voices().empty());
      EXPECT_EQ(engine_.Live(), 0);  // the handle given back
    }
  }
}

TEST_F(MultiphoneTest, AtMost32VoicesSoundAtOnce) {
  // The same note's attack set up 33 times while none has ended: the 33rd makes no voice and gives its
  // handle back.
  PlaceNote(kLookAhead, 100, 2);
  for (int i = 0; i < 33; ++i) Trigger();
  EXPECT_EQ(Voices().size(), 32u);
  EXPECT_EQ(engine_.created, 33);
  EXPECT_EQ(engine_.Live(), 32);
}

TEST_F(MultiphoneTest, AttackVoiceTimesFollowTheTimeMap) {
  engine_.scripts[0].timeMap[3] = 0.1f;
  PlaceNote(kLookAhead, 100, 2);
  Trigger();
  ASSERT_EQ(Voices().size(), 1u);
  const KlivVoice& v = *Voices()[0];
  EXPECT_DOUBLE_EQ(v.onset, kLookAhead * kPeriod);
  EXPECT_NEAR(v.sustainEnd, std::trunc((v.onset + 0.1f) / kPeriod + 0.5) * kPeriod, 1e-12);
  EXPECT_DOUBLE_EQ(v.endTime, v.sustainEnd);
  EXPECT_NEAR(v.fadeInStart, (kLookAhead - 10) * kPeriod, 1e-12);  // fade-in length 10, no margin
  EXPECT_EQ(v.fadeState, KlivVoice::kSilent);
  // The pitch curve holds the sample's pitch from its onset.
  EXPECT_NEAR(v.pitchCurve.GetValue(0.05 / 1000.0), 100.0f, 1e-3);
}

// Renders frame by frame, noting each frame's fade state of the first voice: as the first chunk call
// of the frame sees it, or after the frame when no chunk ran.
std::vector<int32_t>* g_seen = nullptr;
SynthInstance* g_watched = nullptr;
void NoteStateAtChunk(const ChunkCall& call) {
  if (call.mode == 1 && g_seen != nullptr && !g_watched->GetMultiphoneVoices().empty()) {
    g_seen->push_back(g_watched->GetMultiphoneVoices()[0]->fadeState);
  }
}

TEST_F(MultiphoneTest, FadeStatesStepThroughAVoiceAndItRetiresOnePeriodAfterItsEnd) {
  engine_.scripts[0].timeMap[3] = 0.1f;
  engine_.onChunk = &NoteStateAtChunk;
  PlaceNote(kLookAhead, 150, 2);
  std::vector<int32_t> seen;
  g_seen = &seen;
  g_watched = instance_.get();
  OutputBlock block;
  double end = -1.0;
  int retiredAt = -1;
  for (int frame = 0; frame < 120 && retiredAt < 0; ++frame) {
    const size_t before = seen.size();
    ASSERT_EQ(instance_->RenderBlock(kNoEvents, &block, nullptr), 0);
    if (Voices().empty()) {
      if (end >= 0.0) retiredAt = frame;
      continue;
    }
    end = Voices()[0]->endTime;
    if (seen.size() == before) seen.push_back(Voices()[0]->fadeState);
  }
  g_seen = nullptr;
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 5, 2, 3, 0}));
  // Retired in the frame whose time first exceeds the end by more than one period.
  ASSERT_GT(retiredAt, 0);
  const int32_t endFrame = static_cast<int32_t>(std::lround(end / kPeriod));
  EXPECT_EQ(retiredAt, endFrame + 2);
  EXPECT_EQ(engine_.Live(), 0);
}

// The frames in which each handle's unit was prepared and first given a chunk call, and what the voice
// list held when a unit was prepared.
std::vector<std::pair<kvrnaHandle*, int32_t>>* g_preparedAt = nullptr;
std::vector<std::pair<kvrnaHandle*, int32_t>>* g_firstChunkAt = nullptr;
std::vector<size_t>* g_voicesWhenPrepared = nullptr;
void NotePrepareFrame(kvrnaHandle* h) {
  g_preparedAt->emplace_back(h, g_watched->GetFrameCounter());
  g_voicesWhenPrepared->push_back(g_watched->GetMultiphoneVoices().size());
}
void NoteFirstChunkFrame(const ChunkCall& call) {
  for (const auto& [h, frame] : *g_firstChunkAt) {
    if (h == call.handle) return;
  }
  g_firstChunkAt->emplace_back(call.handle, g_watched->GetFrameCounter());
}

TEST_F(MultiphoneTest, EachUnitIsPreparedOnceAfterBothVoicesAreSetUpAndBeforeItSounds) {
  // Both voices of a note are set up in one frame; once both are (the release's set-up edits the
  // attack's pitch), each voice's unit is prepared, once, before the voice's first chunk call. Each
  // sample's storage is reserved when it loads, for a region as long as the timeline. Stopped before the
  // voices sound, the engine destroys both handles.
  for (bool stopEarly : {false, true}) {
    SCOPED_TRACE(stopEarly ? "stopped before the voices sound" : "sung");
    TearDown();
    engine_ = FakeKlivEngine{};
    engine_.scripts.resize(2);
    for (auto& script : engine_.scripts) script.timeMap[3] = 0.3f;
    SetUp();
    std::vector<std::pair<kvrnaHandle*, int32_t>> prepared, firstChunk;
    std::vector<size_t> voicesWhenPrepared;
    g_preparedAt = &prepared;
    g_firstChunkAt = &firstChunk;
    g_voicesWhenPrepared = &voicesWhenPrepared;
    g_watched = instance_.get();
    engine_.onPrepareUnit = &NotePrepareFrame;
    engine_.onChunk = &NoteFirstChunkFrame;
    PlaceNote(kLookAhead, 100, 3);
    RenderFrames(1);  // the set-up
    ASSERT_EQ(Voices().size(), 2u);
    const int32_t setUpFrame = Voices()[0]->setUpFrame;
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].first, Voices()[0]->handle);
    EXPECT_EQ(prepared[1].first, Voices()[1]->handle);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(prepared[i].second, setUpFrame);
      EXPECT_EQ(voicesWhenPrepared[i], 2u);  // both set up first
    }
    const int32_t frames = instance_->GetTimeline()->FrameCount();
    ASSERT_EQ(engine_.reserved.size(), 2u);
    for (const auto& [h, points] : engine_.reserved) EXPECT_EQ(points, frames);
    if (stopEarly) {
      RenderFrames(3);
      instance_->Stop();
      instance_.reset();
      EXPECT_EQ(engine_.Live(), 0);
      EXPECT_TRUE(firstChunk.empty());
      continue;
    }
    RenderFrames(60);
    ASSERT_EQ(prepared.size(), 2u);  // once each
    ASSERT_EQ(firstChunk.size(), 2u);
    for (const auto& [h, frame] : prepared) {
      for (const auto& [c, first] : firstChunk) {
        if (c == h) {
          EXPECT_LT(frame, first);
        }
      }
    }
  }
  g_preparedAt = g_firstChunkAt = nullptr;
  g_voicesWhenPrepared = nullptr;
}

TEST_F(MultiphoneTest, ChunkCallsCarryAll32ArgumentsInOrder) {
  engine_.scripts[0].timeMap[3] = 0.2f;
  PlaceNote(kLookAhead, 150, 2);
  RenderFrames(kLookAhead + 6);
  ASSERT_EQ(Voices().size(), 1u);
  KlivVoice& v = *Voices()[0];
  ASSERT_EQ(v.fadeState, KlivVoice::kSounding);

  // A frame of four peaks, the third at 0 Hz, at 1200 cents.
  CSMSFrame frame;
  ASSERT_EQ(frame.AllocatePeaks(4, FrameBits::kPeakFrequencies | FrameBits::kPeakMagnitudes, 1), 0);
  frame.peakCount = 4;
  const float freqs[] = {880.0f, 1760.0f, 0.0f, 2640.0f};
  for (int i = 0; i < 4; ++i) {
    frame.peakFrequencies[i] = freqs[i];
    frame.peakMagnitudes[i] = -20.0f - i;
  }
  frame.mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
  frame.pitch = 1200.0f;
  engine_.chunks.clear();
  engine_.chunkValue = 0.375f;
  VoicedFactors factors;
  factors.slope = 0.7f;       // c
  factors.formant = 0.2f;     // f
  factors.brightness = 0.4f;  // b
  FrameParams params;
  params.noteTargetPitch = 0.0f;
  instance_->MixMultiphoneAudio(frame, params, 0.5f, factors);
  ASSERT_EQ(engine_.chunks.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const ChunkCall& c = engine_.chunks[static_cast<size_t>(k)];
    EXPECT_EQ(c.partials, 2);                         // 1: the peaks before the first at 0 Hz
    EXPECT_NEAR(c.f0, 880.0f, 1e-3);                  // 2
    EXPECT_EQ(c.magnitudes, &frame.peakMagnitudes[0]);  // 3
    EXPECT_EQ(c.level, &v.level);                     // 5
    EXPECT_NE(c.timbre, &v.timbreLevel);              // 6, 7: copies
    EXPECT_FLOAT_EQ(c.timbreValue, v.timbreLevel);
    EXPECT_NE(c.reg, &v.regLevel);
    EXPECT_FLOAT_EQ(c.regValue, v.regLevel);
    EXPECT_EQ(c.audio, v.audio.get());                // 8
    EXPECT_EQ(c.curveCount, instance_->GetResonanceTrackLength());                 // 9
    EXPECT_EQ(c.curveFrequencies, instance_->GetResonanceFrequencies());           // 10
    EXPECT_EQ(c.curveValues, instance_->GetResonanceLevels());                     // 11
    EXPECT_FLOAT_EQ(c.formant, 0.2f);                 // 12: f
    EXPECT_FLOAT_EQ(c.epr, 0.7f);                     // 13: c
    EXPECT_FLOAT_EQ(c.brightness, 0.4f);              // 14: b
    EXPECT_EQ(c.mode, k + 1);                         // 15
    EXPECT_EQ(c.gain, 0.0f);                          // 16: no fade this frame
    EXPECT_EQ(c.initial, 1.0f);                       // 17
    EXPECT_EQ(c.overlap, 0.0f);                       // 18
    EXPECT_EQ(c.partner, nullptr);                    // 19
    EXPECT_EQ(c.partnerOffset, 0.0);                  // 20
    EXPECT_EQ(c.windowStart, 0.0);                    // 21
    EXPECT_EQ(c.windowEnd, 0.0);                      // 22
    EXPECT_EQ(c.b23, 0);                              // 23
    EXPECT_EQ(c.b24, 0);                              // 24
    EXPECT_EQ(c.b25, k == 0 ? 1 : 0);                 // 25: frames only in the first call
    EXPECT_EQ(c.b26, 0);                              // 26: no later neighbour
    EXPECT_EQ(c.b27, 1);                              // 27
    EXPECT_EQ(c.rangeStart, 0.0);                     // 28
    EXPECT_EQ(c.rangeEnd, 0.0);                       // 29
    EXPECT_EQ(c.rangeSetting, 0.0f);                  // 30
    EXPECT_EQ(c.silentUntil, 0.0);                    // 31
    EXPECT_EQ(c.handle, v.handle);                    // 32
  }
  // 4: the first call gets a copy of the reported value, the second the instance's own.
  EXPECT_NE(engine_.chunks[0].value, engine_.chunks[1].value);
  EXPECT_FLOAT_EQ(instance_->GetReportedKlivValue(), 0.375f);
  // The level handed over is the voice's exc level.
  EXPECT_FLOAT_EQ(v.level, v.excLevel);

  // Neutral factors (slope 1, no formant shift, no brightness) arrive as "off": 0, 1, 0.
  engine_.chunks.clear();
  instance_->MixMultiphoneAudio(frame, params, 0.5f, VoicedFactors{});
  ASSERT_FALSE(engine_.chunks.empty());
  EXPECT_EQ(engine_.chunks[0].formant, 0.0f);
  EXPECT_EQ(engine_.chunks[0].epr, 1.0f);
  EXPECT_EQ(engine_.chunks[0].brightness, 0.0f);

  // A note above 3600 cents renders no chunk; exactly 3600 still does.
  for (float pitch : {3600.0f, 3601.0f}) {
    engine_.chunks.clear();
    params.noteTargetPitch = pitch;
    instance_->MixMultiphoneAudio(frame, params, 0.5f, VoicedFactors{});
    EXPECT_EQ(engine_.chunks.empty(), pitch > 3600.0f) << pitch;
  }
}

TEST_F(MultiphoneTest, OverlappingReleaseTakesOverTheSharedPitch) {
  // Attack (100 cents) and release (500 cents) of one note overlap: the attack's sample pitch inside
  // the overlap is handed the release's curve, and the join gains between them are dropped.
  engine_.scripts.resize(2);
  for (auto& s : engine_.scripts) {
    s.timeMap[3] = 0.3f;
    s.gain = 6.0f;
    s.pitchOffset = 30.0f;
  }
  engine_.scripts[1].pitches.assign(engine_.scripts[1].times.size(), 500.0f);
  PlaceNote(kLookAhead, 100, 3);
  Trigger();
  ASSERT_EQ(Voices().size(), 2u);
  const KlivVoice& attack = *Voices()[0];
  const KlivVoice& release = *Voices()[1];
  ASSERT_EQ(attack.attack, 1);
  const double from = std::max(attack.onset, release.onset);
  const double to = std::min(attack.sustainEnd, release.sustainEnd);
  ASSERT_LT(from, to);
  ASSERT_FALSE(engine_.modifies.empty());
  const ModifyCall& m = engine_.modifies[0];
  EXPECT_EQ(m.handle, attack.handle);
  ASSERT_EQ(m.times, engine_.scripts[0].times);
  for (size_t i = 0; i < m.times.size(); ++i) {
    const double t = m.times[i] + attack.onset;
    EXPECT_NEAR(m.pitches[i], from <= t && t <= to ? 500.0f : 100.0f, 1e-3) << i;
  }
  // The attack's own curve now follows the hand-over.
  ASSERT_GT(to - attack.onset, 0.2);
  EXPECT_NEAR(attack.pitchCurve.GetValue(0.2 / 1000.0), 500.0f, 1e-2);
  EXPECT_EQ(attack.releaseGain, 0.0f);
  EXPECT_EQ(attack.fadeOutPitchOffset, 0.0f);
  EXPECT_EQ(release.attackGain, 0.0f);
  EXPECT_EQ(release.fadeInPitchOffset, 0.0f);
  EXPECT_FLOAT_EQ(attack.attackGain, 6.0f);
  EXPECT_FLOAT_EQ(release.releaseGain, 6.0f);
}

TEST_F(MultiphoneTest, PitchUnderTheVoices) {
  engine_.scripts[0].timeMap[3] = 0.2f;
  engine_.scripts[0].pitchOffset = 100.0f;
  engine_.scripts[0].pitches.assign(engine_.scripts[0].times.size(), 1200.0f);
  PlaceNote(kLookAhead, 150, 2);
  Trigger();
  ASSERT_EQ(Voices().size(), 1u);
  KlivVoice& v = *Voices()[0];
  const double inside = v.onset + 0.05;
  // Inside the voice the fundamental follows its curve; 0 stays 0.
  EXPECT_NEAR(instance_->ApplyMultiphonePitch(inside, 300.0f), 880.0f, 0.01);
  EXPECT_EQ(instance_->ApplyMultiphonePitch(inside, 0.0f), 0.0f);
  // Halfway through the fade-in (10 frames) half the pitch offset is added; 0 stays 0 there too.
  const double halfway = v.fadeInStart + 5 * kPeriod;
  EXPECT_NEAR(instance_->ApplyMultiphonePitch(halfway, 440.0f), 440.0f * std::exp2(50.0f / 1200.0f), 0.01);
  EXPECT_EQ(instance_->ApplyMultiphonePitch(halfway, 0.0f), 0.0f);
  // Below -6900 cents the voice silences the frame and the walk stops.
  v.pitchCurve.SetValueAt(0, -7000.0f);
  for (int32_t i = 0; i < v.pitchCurve.GetPointCount(); ++i) v.pitchCurve.SetValueAt(i, -7000.0f);
  EXPECT_EQ(instance_->ApplyMultiphonePitch(inside, 440.0f), 0.0f);
  // The attack-only walk takes attack voices; the active test looks for release voices only.
  float f = 440.0f;
  instance_->ApplyMultiphonePitch(inside, &f, 1);
  EXPECT_EQ(f, 0.0f);
  EXPECT_FALSE(instance_->MultiphoneVoiceActiveAt(inside));
}

TEST_F(MultiphoneTest, EpRPeakFrameKeepsEveryPeakBelowHalfTheRateAndTheVibrato) {
  PlaceNote(kLookAhead, 100, 0, 1200.0f);
  FrameSlot& slot = *instance_->GetTimeline()->FrameSlotAt(40);
  CSMSFrame plain;
  FrameParams params = instance_->FrameParamsAt(40);
  instance_->ComputeUnitFrame(40, plain, slot, params, true);
  int32_t below = plain.peakCount;
  for (int32_t i = 0; i < plain.peakCount; ++i) {
    if (plain.peakFrequencies[i] > instance_->GetSampleRate() / 2.0f) {
      below = i;
      break;
    }
  }
  ASSERT_GT(below, 0);
  const float fraction = instance_->GetVibrato().Fraction();
  const int32_t type = instance_->GetVibrato().CurrentType();
  CSMSFrame peaks;
  instance_->ComputeEpRPeakFrame(40, peaks);
  EXPECT_EQ(peaks.peakCount, below);
  for (int32_t i = 0; i < peaks.peakCount; ++i) {
    EXPECT_LE(peaks.peakFrequencies[i], instance_->GetSampleRate() / 2.0f);
    EXPECT_TRUE(std::isfinite(peaks.peakMagnitudes[i]));
  }
  EXPECT_EQ(instance_->GetVibrato().Fraction(), fraction);
  EXPECT_EQ(instance_->GetVibrato().CurrentType(), type);
  // A frame without a note event is left alone.
  CSMSFrame none;
  instance_->ComputeEpRPeakFrame(100000, none);
  EXPECT_EQ(none.peakCount, 0);
}

TEST_F(MultiphoneTest, EpRPeakLevelsOfAFrameWithoutAModelAreNone) {
  // A unit frame with the test voice's EpR model, and the same harmonics without it (a recording
  // analysed without one): the second hands the gain measurement no level at all, not a floor it
  // could match the unit to.
  PlaceNote(kLookAhead, 100, 0, 1200.0f);
  CSMSFrame modelled;
  FrameParams params = instance_->FrameParamsAt(40);
  instance_->ComputeUnitFrame(40, modelled, *instance_->GetTimeline()->FrameSlotAt(40), params, true);
  ASSERT_NE(modelled.mask & 0xe00000u, 0u);
  ASSERT_GT(modelled.peakCount, 3);
  CSMSFrame bare;
  modelled.CopyTo(bare, FrameBits::kAll, 1);
  bare.Free(0xe00000u, 0, 1);
  ASSERT_EQ(bare.mask & 0xe00000u, 0u);
  // Peak 3 above half the rate: peaks 0 .. 2 stay (the highest in band included).
  for (CSMSFrame* f : {&modelled, &bare}) f->peakFrequencies[3] = 23000.0f;
  SetEpRPeakLevels(modelled, 22050.0f, 2.0f);
  SetEpRPeakLevels(bare, 22050.0f, 2.0f);
  ASSERT_EQ(modelled.peakCount, 3);
  ASSERT_EQ(bare.peakCount, 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bare.peakMagnitudes[i], -FLT_MAX) << i;
    EXPECT_GE(modelled.peakMagnitudes[i], -100.0f + 6.0f - 1e-3f) << i;  // floor, then 6 dB up
    EXPECT_LT(modelled.peakMagnitudes[i], 1000.0f) << i;
  }
  // A first peak above half the rate leaves none.
  bare.peakFrequencies[0] = 30000.0f;
  SetEpRPeakLevels(bare, 22050.0f, 1.0f);
  EXPECT_EQ(bare.peakCount, 0);
}

TEST_F(MultiphoneTest, WhatTheEngineReturnsIsCheckedBeforeUse) {
  struct Case {
    const char* what;
    void (*script)(FakeKlivEngine::Script&);
    size_t voices;
  };
  const Case cases[] = {
      {"load fails", [](FakeKlivEngine::Script& s) { s.loadResult = 1; }, 0},
      {"load fails by throwing", [](FakeKlivEngine::Script& s) { s.loadThrows = true; }, 0},
      {"no sample information", [](FakeKlivEngine::Script& s) { s.infoResult = 1; }, 0},
      {"configuration refused", [](FakeKlivEngine::Script& s) { s.configResult = 3; }, 0},
      {"no pitch curve", [](FakeKlivEngine::Script& s) { s.synResult = 1; }, 0},
      {"pitch curve of 0 points", [](FakeKlivEngine::Script& s) { s.synCount = 0; }, 0},
      {"negative count", [](FakeKlivEngine::Script& s) { s.synCount = -5; }, 0},
      {"all times negative", [](FakeKlivEngine::Script& s) { for (float& t : s.times) t = -1.0f; }, 0},
      {"NaN in the time map", [](FakeKlivEngine::Script& s) { s.timeMap[3] = std::nanf(""); }, 0},
      {"infinite time map", [](FakeKlivEngine::Script& s) { s.timeMap[2] = INFINITY; }, 0},
      {"time map fails", [](FakeKlivEngine::Script& s) { s.mapResult = 1; }, 0},
      {"unsorted and negative times", [](FakeKlivEngine::Script& s) { s.times = {0.3f, -0.1f, 0.1f, 0.2f, 0.0f, 0.5f, 0.4f}; }, 1},
      {"NaN times and pitches", [](FakeKlivEngine::Script& s) { s.times[2] = std::nanf(""); s.pitches[3] = std::nanf(""); }, 1},
      {"non-finite gain", [](FakeKlivEngine::Script& s) { s.gain = std::nanf(""); s.pitchOffset = INFINITY; }, 1},
      {"levels and fades out of range",
       [](FakeKlivEngine::Script& s) {
         s.info.advanceFadeIn = 1 << 30;
         s.info.delayFadeOut = -7;
         s.info.fadeReg = std::nanf("");
         s.info.excLevel = INFINITY;
         s.info.timbreLevel = -3.0f;
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    engine_ = FakeKlivEngine{};
    c.script(engine_.scripts[0]);
    SetUp();
    PlaceNote(kLookAhead, 100, 2);
    Trigger();
    ASSERT_EQ(Voices().size(), c.voices);
    EXPECT_EQ(engine_.Live(), static_cast<int>(c.voices));  // a discarded voice gives its handle back
    if (c.voices == 0) continue;
    const KlivVoice& v = *Voices()[0];
    EXPECT_TRUE(std::isfinite(v.attackGain) && std::isfinite(v.fadeInPitchOffset));
    EXPECT_TRUE(v.fadeInLength >= 0 && v.fadeInLength <= 100 && v.fadeOutLength >= 0 && v.fadeOutLength <= 100);
    for (float level : {v.pitchLevel, v.timbreLevel, v.excLevel, v.regLevel, v.timbreRegression}) {
      EXPECT_TRUE(level >= 0.0f && level <= 1.0f) << level;
    }
    // The curve holds only usable points; rendering through the voice stays finite.
    for (int32_t i = 0; i < v.pitchCurve.GetPointCount(); ++i) EXPECT_TRUE(std::isfinite(v.pitchCurve.GetValueAt(i)));
    OutputBlock block;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(instance_->RenderBlock(kNoEvents, &block, nullptr), 0);
  }
}

TEST_F(MultiphoneTest, OnlyResultOneEndsAVoice) {
  for (int result : {0, 7, -1, 1}) {
    SCOPED_TRACE(result);
    TearDown();
    engine_ = FakeKlivEngine{};
    engine_.scripts[0].timeMap[3] = 0.3f;
    engine_.chunkResult = result;
    SetUp();
    PlaceNote(kLookAhead, 150, 2);
    RenderFrames(kLookAhead + 5);
    ASSERT_EQ(Voices().size(), 1u);
    // A voice told its sample ended fades out (3, then 0); any other result keeps it sounding.
    const int32_t state = Voices()[0]->fadeState;
    if (result == 1) {
      EXPECT_TRUE(state == KlivVoice::kFadingOut || state == KlivVoice::kSilent) << state;
    } else {
      EXPECT_EQ(state, KlivVoice::kSounding);
    }
  }
}

TEST_F(MultiphoneTest, ASampleLoadedAheadThatNoSetUpTakesIsReleasedOnceItsFramePasses) {
  // The attack sample of a note starting two frames past the look-ahead is loaded at frame 0 for the
  // set-up at frame 2; the note then asks for no voice any more (it was changed), so no set-up takes the
  // sample: its handle is destroyed in the first frame after frame 2.
  NoteRecord& note = PlaceNote(kLookAhead + 2, 100, 2);
  RenderFrames(1);
  ASSERT_EQ(engine_.loadedSides, std::vector<int>{0});
  EXPECT_EQ(engine_.Live(), 1) << "loaded ahead";
  note.multiphoneKind = 0;
  RenderFrames(2);  // frames 1 and 2: the sample stays for the set-up that could still take it
  EXPECT_TRUE(Voices().empty());
  EXPECT_EQ(engine_.Live(), 1);
  RenderFrames(1);  // frame 3
  EXPECT_EQ(engine_.Live(), 0);
  EXPECT_EQ(engine_.loadedSides, std::vector<int>{0});
}

// Loads on the worker through the stand-in, held at their start while the test says so.
std::atomic<bool> g_holdLoads{false};
std::atomic<int> g_heldLoads{0};
int HeldLoad(KlivDatabase* database, int side, KlivLabelPath path, const char* name, kvrnaHandle* handle) {
  ++g_heldLoads;
  while (g_holdLoads.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return FakeKlivEngine::Calls().loadSample(database, side, path, name, handle);
}

TEST_F(MultiphoneTest, ALoadUnderWayThatNoSetUpTakesIsNotWaitedForByARenderCall) {
  // As above, but the load runs on the worker and is still under way when its set-up frame has passed:
  // that frame's render call returns without it, and a later frame tears the voice down once it is done.
  static const KlivEngineCalls onWorker = [] {
    KlivEngineCalls calls = FakeKlivEngine::Calls();
    calls.offRenderThread = 1;
    calls.loadSample = &HeldLoad;
    return calls;
  }();
  ASSERT_TRUE(tkz::platform::StartWorker());
  instance_->SetKlivEngineCalls(&onWorker);
  g_heldLoads = 0;
  g_holdLoads = true;
  NoteRecord& note = PlaceNote(kLookAhead + 2, 100, 2);
  RenderFrames(1);
  while (g_heldLoads.load() == 0) std::this_thread::yield();
  note.multiphoneKind = 0;
  RenderFrames(2);
  EXPECT_TRUE(tkz::test::ReturnsWhileHeld([this] { RenderFrames(1); }, [] { g_holdLoads = false; },
                                          std::chrono::seconds(60)));
  while (!tkz::platform::WorkerIdle()) std::this_thread::yield();
  EXPECT_EQ(engine_.Live(), 1) << "loaded, not yet torn down";
  RenderFrames(1);
  while (!tkz::platform::WorkerIdle()) std::this_thread::yield();
  EXPECT_EQ(engine_.Live(), 0);
  EXPECT_TRUE(Voices().empty());
  tkz::platform::StopWorker();
}

TEST_F(MultiphoneTest, StopAndVoiceLoadingDestroyEveryVoice) {
  PlaceNote(kLookAhead, 100, 3);
  Trigger();
  ASSERT_EQ(Voices().size(), 2u);
  instance_->Stop();
  EXPECT_TRUE(Voices().empty());
  EXPECT_EQ(engine_.Live(), 0);

  TearDown();
  engine_ = FakeKlivEngine{};
  SetUp();
  PlaceNote(kLookAhead, 100, 3);
  Trigger();
  ASSERT_EQ(Voices().size(), 2u);
  VoiceSetup setup;
  setup.mode = 1;
  ASSERT_EQ(instance_->LoadVoice(setup), 0);
  EXPECT_TRUE(Voices().empty());
  EXPECT_EQ(engine_.Live(), 0);
}

}  // namespace
}  // namespace TKZ5::test

namespace TKZ5::test {
namespace {

TEST_F(MultiphoneTest, RequestReachingAnUnvoicedFricativeEndsWhereItLosesItsPitch) {
  // E sings "a"; the next event is the articulation a -> s. The release's region runs into it up to the
  // first frame of its part, from its lead length on, without a pitch.
  PlaceNote(kLookAhead, 60, 1);
  NoteEvent* f = Place(*instance_, 40, "a", "s");
  auto* voice = dynamic_cast<CDBVoice*>(Singer()->FindChild("voice"));
  CDBDataPhUPart* a = nullptr;
  CDBDataPhUPart* b = nullptr;
  float wa = 0.0f;
  float wb = 0.0f;
  ASSERT_EQ(voice->FindArticulationParts(Phoneme("a"), Phoneme("s"), 0.0f, &a, &b, &wa, &wb, nullptr), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->regionRecords.size(), 2u);
  f->candidate.part = a;
  f->splitPoint = 4;
  NoteRecord& r = *instance_->GetTimeline()->FrameSlotAt(kLookAhead)->note;
  r.end = f->endFrame - 1;

  int32_t found = f->endFrame;
  CSMSFrame frame;
  for (int32_t j = f->startFrame + f->splitPoint; j < f->endFrame && j - f->startFrame < a->frameCount; ++j) {
    ASSERT_TRUE(ReadPartFrame(a, j - f->startFrame, *Singer()->GetDataStream(), frame));
    if ((frame.mask & FrameBits::kPitch) == 0 || FramePitchInCents(frame) == -FLT_MAX) {
      found = j;
      break;
    }
  }
  ASSERT_LT(found, f->endFrame) << "the fricative's frames keep their pitch";
  // (Without the scan the region would end at the walk's end, one frame past the lead length.)
  ASSERT_NE(std::min(found, r.end), f->startFrame + f->splitPoint + 1);
  Trigger();
  ASSERT_EQ(engine_.configs.size(), 1u);
  EXPECT_EQ(engine_.configs[0].n, std::min(found, r.end) - kLookAhead + 1);
}

}  // namespace
}  // namespace TKZ5::test

namespace TKZ5::test {
namespace {

// A frame of peaks at the given frequencies, every magnitude 0 dB, at 0 cents.
void MakePeakFrame(CSMSFrame& frame, const std::vector<float>& frequencies) {
  ASSERT_EQ(frame.AllocatePeaks(static_cast<int32_t>(frequencies.size()), FrameBits::kPeaks, 1), 0);
  frame.peakCount = static_cast<int32_t>(frequencies.size());
  for (size_t i = 0; i < frequencies.size(); ++i) {
    frame.peakFrequencies[static_cast<int32_t>(i)] = frequencies[i];
    frame.peakMagnitudes[static_cast<int32_t>(i)] = 0.0f;
  }
  frame.mask |= FrameBits::kPitch | FrameBits::kPitchInCents;
  frame.pitch = 0.0f;
}

TEST_F(MultiphoneTest, EngineFrameFadesOutUnderAnArrivingAttack) {
  // Attack gain 6 dB, fade-in over 10 frames, high-pass fade and timbre regression 0.5; with the fade
  // mode set the high-pass and the regression act in full while the gain still ramps.
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    TearDown();
    engine_ = FakeKlivEngine{};
    engine_.scripts[0].gain = 6.0f;
    engine_.scripts[0].info.fadeMode = mode;
    engine_.scripts[0].info.fadeHPF = 1;
    engine_.scripts[0].info.fadeReg = 0.5f;
    SetUp();
    PlaceNote(kLookAhead, 150, 2);
    RenderFrames(kLookAhead - 7);
    ASSERT_EQ(Voices().size(), 1u);
    const KlivVoice& v = *Voices()[0];
    const double t = instance_->GetStreamTime();
    const double u = std::clamp((t - (v.onset - 10 * kPeriod)) / (10 * kPeriod), 0.0, 1.0);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
    CSMSFrame frame;
    MakePeakFrame(frame, {500.0f, 2000.0f, 0.0f});
    engine_.regressions = 0;
    instance_->MixMultiphoneAudio(frame, FrameParams{}, 0.5f, VoicedFactors{});
    const double g = 20.0 * std::log10((std::pow(10.0, -6.0 / 20.0) - 1.0) * std::sqrt(u) + 1.0);
    const double hp = mode != 0 ? 1.0 : u;
    EXPECT_NEAR(frame.peakMagnitudes[0], g - hp * 25.0 * 0.5 + hp * 6.0, 1e-3);
    EXPECT_NEAR(frame.peakMagnitudes[1], g + hp * 6.0, 1e-3);
    EXPECT_NEAR(frame.peakMagnitudes[2], hp * 6.0, 1e-3);  // no fade gain at 0 Hz
    EXPECT_EQ(engine_.regressions, 1);
    EXPECT_EQ(engine_.regressionCount, 2);
    EXPECT_NEAR(engine_.regressionAmount, 0.5 * hp, 1e-6);
    EXPECT_TRUE(engine_.chunks.empty());  // not sounding yet
  }
}

TEST_F(MultiphoneTest, OverlappingVoicesCrossFadeTheirLevels) {
  engine_.scripts.resize(2);
  for (auto& s : engine_.scripts) {
    s.timeMap[2] = 0.05f;
    s.timeMap[3] = 0.3f;
  }
  PlaceNote(kLookAhead, 100, 3);
  RenderFrames(52);
  ASSERT_EQ(Voices().size(), 2u);
  KlivVoice& attack = *Voices()[0];
  KlivVoice& release = *Voices()[1];
  ASSERT_EQ(attack.fadeState, KlivVoice::kSounding);
  ASSERT_EQ(release.fadeState, KlivVoice::kSounding);
  const double t = instance_->GetStreamTime();
  const double overlap = std::min(attack.sustainEnd, release.sustainEnd) - std::max(attack.onset, release.onset);
  ASSERT_GT(overlap, 1.5 * kPeriod);

  CSMSFrame frame;
  MakePeakFrame(frame, {440.0f, 880.0f});
  engine_.chunks.clear();
  instance_->MixMultiphoneAudio(frame, FrameParams{}, 0.5f, VoicedFactors{});
  ASSERT_EQ(engine_.chunks.size(), 4u);
  for (int k = 0; k < 2; ++k) {
    const ChunkCall& a = engine_.chunks[static_cast<size_t>(k)];      // the attack: a later neighbour
    const ChunkCall& r = engine_.chunks[static_cast<size_t>(k + 2)];  // the release: an earlier one
    EXPECT_EQ(a.handle, attack.handle);
    EXPECT_EQ(a.partner, nullptr);
    EXPECT_EQ(a.b26, 1);
    EXPECT_NEAR(a.overlap, overlap, 1e-6);
    EXPECT_EQ(a.windowEnd, 0.0);
    EXPECT_EQ(r.handle, release.handle);
    EXPECT_EQ(r.partner, attack.handle);
    EXPECT_EQ(r.b26, 0);
    EXPECT_NEAR(r.overlap, overlap, 1e-6);
    EXPECT_NEAR(r.windowEnd, overlap, 1e-12);
    EXPECT_NEAR(r.partnerOffset, attack.noteOffset + release.noteOffset, 1e-12);
  }
  // The release fades in over the overlap; the attack fades out over the 10 periods before the
  // release's onset plus its lead time.
  EXPECT_NEAR(release.level, release.excLevel * std::clamp((t - release.onset) / overlap, 0.0, 1.0), 1e-5);
  const double from = release.LeadTime() + release.onset - 10 * kPeriod;
  EXPECT_NEAR(attack.level, attack.excLevel * std::clamp(1.0 - (t - from) / (10 * kPeriod), 0.0, 1.0), 1e-5);
  EXPECT_LT(release.level, release.excLevel);
  EXPECT_LT(attack.level, attack.excLevel);
}

TEST_F(MultiphoneTest, MutedPreRollRendersNoVoiceThatEndedBeforeIt) {
  // The audible start lies far ahead: a sounding voice whose sustain end is more than one period
  // before the frame ahead of it renders nothing while the pre-roll is muted; one that reaches it does.
  engine_.scripts[0].timeMap[3] = 0.2f;
  PlaceNote(kLookAhead, 150, 2);
  RenderFrames(kLookAhead + 4);
  ASSERT_EQ(Voices().size(), 1u);
  KlivVoice& v = *Voices()[0];
  ASSERT_GT(v.fadeState, 0);
  const int32_t sustainFrame = static_cast<int32_t>(std::lround(v.sustainEnd / kPeriod));
  CSMSFrame frame;
  MakePeakFrame(frame, {440.0f});
  for (int32_t audible : {sustainFrame + 3, sustainFrame + 1}) {
    SCOPED_TRACE(audible);
    ASSERT_EQ(instance_->SetAudibleStart(audible - SynthInstance::kAudibleStartOffset, nullptr), 0);
    ASSERT_TRUE(instance_->GetStartGate());
    engine_.chunks.clear();
    v.fadeState = KlivVoice::kSounding;
    instance_->MixMultiphoneAudio(frame, FrameParams{}, 0.5f, VoicedFactors{});
    // Muted: the first chunk only (the second waits for the audible output).
    EXPECT_EQ(engine_.chunks.size(), audible == sustainFrame + 3 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace TKZ5::test

namespace TKZ5::test {
namespace {

TEST_F(MultiphoneTest, WithoutTheAudioExportNoVoiceIsSetUp) {
  KlivEngineCalls calls = FakeKlivEngine::Calls();
  calls.getAudioChunk = nullptr;
  instance_->SetKlivEngineCalls(&calls);
  PlaceNote(kLookAhead, 100, 3);
  EXPECT_EQ(Trigger(), 0);
  EXPECT_TRUE(Voices().empty());
  EXPECT_EQ(engine_.created, 0);
  // The library's own table names every other function.
  const KlivEngineCalls& own = DefaultKlivEngineCalls();
  for (const void* f : {reinterpret_cast<const void*>(own.create), reinterpret_cast<const void*>(own.destroy),
                        reinterpret_cast<const void*>(own.loadSample), reinterpret_cast<const void*>(own.getSampleInf),
                        reinterpret_cast<const void*>(own.setconfig), reinterpret_cast<const void*>(own.getsynf0),
                        reinterpret_cast<const void*>(own.getTimeMap), reinterpret_cast<const void*>(own.computeGainAndF0),
                        reinterpret_cast<const void*>(own.modifysynf0),
                        reinterpret_cast<const void*>(own.applyTimbreRegression),
                        reinterpret_cast<const void*>(own.prepare)}) {
    EXPECT_NE(f, nullptr);
  }
  instance_->SetKlivEngineCalls(&FakeKlivEngine::Calls());
}

// What the engine's renderers share is built when the engine starts with a multiphone database to sing
// from, not when its first voice sounds; without the audio export nothing is.
TEST_F(MultiphoneTest, StartPreparesTheRenderersWithAMultiphoneDatabase) {
  instance_->Stop();
  engine_.prepared = 0;
  ASSERT_EQ(instance_->Start(), 0);
  EXPECT_EQ(engine_.prepared, 1);
  KlivEngineCalls calls = FakeKlivEngine::Calls();
  calls.getAudioChunk = nullptr;
  instance_->SetKlivEngineCalls(&calls);
  instance_->Stop();
  ASSERT_EQ(instance_->Start(), 0);
  EXPECT_EQ(engine_.prepared, 1);
  instance_->SetKlivEngineCalls(&FakeKlivEngine::Calls());
}

}  // namespace
}  // namespace TKZ5::test

namespace TKZ5::test {
namespace {

TEST_F(MultiphoneTest, EngineFrameComesBackAsAReleaseLeaves) {
  // Release gain 6 dB: between the sustain end and the end time the engine's peaks are lowered by
  // 6 (1 - o) dB and an unvoiced frame's spectrum by the same amount, o the share of that span gone.
  engine_.scripts[0].gain = 6.0f;
  PlaceNote(kLookAhead, 100, 1);
  RenderFrames(1);  // the loop's trigger
  ASSERT_EQ(Voices().size(), 1u);
  const KlivVoice& v = *Voices()[0];
  const int32_t sustainFrame = static_cast<int32_t>(std::lround(v.sustainEnd / kPeriod));
  ASSERT_GT(v.endTime, v.sustainEnd + 4 * kPeriod);
  RenderFrames(sustainFrame + 2);
  ASSERT_EQ(Voices().size(), 1u);
  const double t = instance_->GetStreamTime();
  ASSERT_GT(t, v.sustainEnd);
  const double o = std::min((t - v.sustainEnd) / (v.endTime - v.sustainEnd), 1.0);
  CSMSFrame frame;
  MakePeakFrame(frame, {440.0f, 0.0f});
  instance_->MixMultiphoneAudio(frame, FrameParams{}, 0.5f, VoicedFactors{});
  EXPECT_NEAR(frame.peakMagnitudes[0], -6.0 * (1.0 - o), 1e-4);
  EXPECT_EQ(frame.peakMagnitudes[1], 0.0f);

  CSMSFrame unvoiced;
  ASSERT_EQ(unvoiced.AllocateEnvelope(4, FrameBits::kEnvelopeArrays, 1), 0);
  unvoiced.envelopeCount = 4;
  for (int32_t i = 0; i < 4; ++i) {
    unvoiced.envelopeMagnitudes[i] = 1.0f;
    unvoiced.envelopePhases[i] = -2.0f;
  }
  instance_->DuckUnderMultiphoneVoices(unvoiced, static_cast<float>(t));
  const double at = static_cast<float>(t);  // the renderer hands the time over as a float
  const double oAt = std::min((at - v.sustainEnd) / (v.endTime - v.sustainEnd), 1.0);
  const float factorAt = std::pow(10.0f, static_cast<float>(-6.0 * (1.0 - oAt) / 20.0));
  EXPECT_NEAR(unvoiced.envelopeMagnitudes[0], factorAt, 1e-5);
  EXPECT_NEAR(unvoiced.envelopePhases[3], -2.0f * factorAt, 1e-5);
}

}  // namespace
}  // namespace TKZ5::test
