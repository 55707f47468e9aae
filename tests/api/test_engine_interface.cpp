/*
 * Checks the host-facing engine interface against the slot table beneath it. A fixture creates the
 * one process-wide manager and initialises it with a fake catalogue. Each test drives engines
 * through configure, start, render, reset, stop and release, and reads slot states, settings and
 * synthesis instances directly. Engine and manager wrappers are separate from the slots:
 * destroying a manager keeps its slots, a terminate takes every slot's singer and drops running
 * engines back to created, and a release empties the slot. Voice-list and slot calls carry an
 * interface code, and a wrong one is refused and remembered, so configuration is blocked until a
 * call with the right code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "api/engine_globals.h"
#include "api/engine_slots.h"
#include "api/manager.h"
#include "support/fake_catalogue.h"
#include "synth/instance/synth_instance.h"
#include "tkz/tkz.h"
#include "voicedb/voice_registry.h"

namespace TKZ5 {
namespace {

using tkz::test::FakeCatalogue;

// A host session: the manager initialised with a catalogue of no singer voices, a counted second kind
// and a common database; every engine still in a slot is destroyed at the end.
class EngineInterfaceTest : public ::testing::Test {
 protected:
  // The catalogue is filled before the manager is initialised with it, because a later Initialize
  // with another catalogue returns 0 but keeps the first one (checked in the first test).
  void SetUp() override {
    catalogue.secondKindCount = 1;
    catalogue.AddCommonDatabase("/nonexistent-tkz-voices/common/common.ddi");
    ::testing::internal::CaptureStderr();
    manager = GLN_TKZ_CreateManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(GLN_TKZ_InitializeManager(manager, &catalogue), 0);
  }
  // Slots outlive the manager, so each occupied one is destroyed by index first. The manager is
  // terminated and destroyed only while HasManager still recognises the pointer, and synthesis is
  // ended last of all.
  void TearDown() override {
    for (int32_t slot = 0; slot < kEngineSlotCount; ++slot) {
      if (EngineSlotInstance(slot) != nullptr) DestroyEngineSlot(slot);
    }
    if (GLN_TKZ_HasManager(manager)) {
      GLN_TKZ_TerminateManager(manager);
      GLN_TKZ_DestroyManager(manager);
    }
    TerminateSynthesis();
    ::testing::internal::GetCapturedStderr();
  }

  // Creates an engine, configures it at `rate` with 256-sample frames and starts it. The config's
  // fourth field, 7, is the value later read back as firstStoredValue. Failures are EXPECTs with
  // an early nullptr return, because gtest's ASSERT macros need a void function.
  IEngine* RunningEngine(int32_t rate, const char* singer = "alto") {
    IEngine* engine = manager->CreateEngine();
    EXPECT_NE(engine, nullptr);
    if (engine == nullptr) return nullptr;
    EXPECT_EQ(engine->Configure(EngineConfig{rate, 256, singer, 7, 8, 1, 0}), 0);
    EXPECT_EQ(engine->Start(), 0);
    return engine;
  }

  FakeCatalogue catalogue;
  IManager* manager = nullptr;
};

TEST_F(EngineInterfaceTest, OneManagerPerProcessAndForeignPointersAreRefused) {
  // A second create returns the same pointer, so there is one manager per process.
  EXPECT_EQ(GLN_TKZ_CreateManager(), manager);
  EXPECT_TRUE(GLN_TKZ_HasManager(manager));
  // Any pointer other than that manager is refused by Has, Initialize and Terminate, and Destroy
  // on it or on null leaves the real manager registered.
  auto* foreign = reinterpret_cast<IManager*>(&catalogue);
  EXPECT_FALSE(GLN_TKZ_HasManager(foreign));
  EXPECT_FALSE(GLN_TKZ_HasManager(nullptr));
  EXPECT_EQ(GLN_TKZ_InitializeManager(foreign, &catalogue), -1);
  EXPECT_EQ(GLN_TKZ_TerminateManager(foreign), -1);
  EXPECT_EQ(GLN_TKZ_TerminateManager(nullptr), -1);
  GLN_TKZ_DestroyManager(foreign);
  GLN_TKZ_DestroyManager(nullptr);
  EXPECT_TRUE(GLN_TKZ_HasManager(manager));
  // 32 is the number of slots that ThirtyTwoEnginesThenNone fills.
  EXPECT_EQ(manager->GetMaxEngineCount(), 32);
  // A null catalogue is refused without tearing down the running engine.
  EXPECT_EQ(manager->Initialize(nullptr), -1);
  EXPECT_EQ(Globals().initialised, 1);
  FakeCatalogue other;
  EXPECT_EQ(manager->Initialize(&other), 0);  // already initialised: nothing is taken over
  // The registry still answers with the fixture's catalogue, not with `other`.
  EXPECT_EQ(GlobalVoiceRegistry().GetCatalogue(), &catalogue);
}

TEST_F(EngineInterfaceTest, EnginesOutliveTheManagerThatCreatedThem) {
  IEngine* engine = manager->CreateEngine();
  ASSERT_NE(engine, nullptr);
  // The manager counts occupied slots, so a fresh manager reports the engine left behind by the
  // destroyed one. Yet HasEngine finds no wrapper of its own at that address.
  EXPECT_EQ(manager->GetEngineCount(), 1);
  GLN_TKZ_DestroyManager(manager);  // deletes the wrapper, keeps the slot
  manager = GLN_TKZ_CreateManager();
  EXPECT_EQ(manager->GetEngineCount(), 1);
  EXPECT_FALSE(manager->HasEngine(engine));
  EXPECT_EQ(GetEngineSlotState(0), kSlotCreated);
}

TEST_F(EngineInterfaceTest, ReleaseStopsARunningEngineAndDeletesItsWrapper) {
  IEngine* engine = RunningEngine(44100);
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(manager->HasEngine(engine));
  EXPECT_EQ(engine->GetState(), kSlotRunning);
  // Release stops the running engine, empties its slot and deletes the wrapper, which leaves
  // `engine` dangling; the next lines pass it only as a value.
  EXPECT_EQ(engine->Release(), 0);
  EXPECT_FALSE(manager->HasEngine(engine));  // compared by address only
  EXPECT_EQ(manager->GetEngineCount(), 0);
  EXPECT_FALSE(manager->HasEngine(nullptr));
}

TEST_F(EngineInterfaceTest, TerminateTakesTheVoiceFromEveryEngineStillInASlot) {
  IEngine* running = RunningEngine(44100);
  IEngine* configured = manager->CreateEngine();
  ASSERT_NE(running, nullptr);
  ASSERT_NE(configured, nullptr);
  // The second engine is only configured, so the terminate is checked on both a running slot and a
  // configured slot.
  ASSERT_EQ(configured->Configure(EngineConfig{48000, 256, "alto", 0, 0, 1, 0}), 0);
  // The slot index is read through the concrete EngineImpl, the type behind every IEngine the
  // manager creates.
  const int32_t runningSlot = static_cast<EngineImpl*>(running)->Slot();
  const int32_t configuredSlot = static_cast<EngineImpl*>(configured)->Slot();
  // Without this precondition, the null check after the terminate would prove nothing.
  ASSERT_NE(EngineSlotInstance(runningSlot)->GetCommonSinger(), nullptr);

  ASSERT_EQ(GLN_TKZ_TerminateManager(manager), 0);
  // The registry's singers are gone; no engine may still hold one, and none runs on.
  for (const int32_t slot : {runningSlot, configuredSlot}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(EngineSlotInstance(slot)->GetCommonSinger(), nullptr);
    EXPECT_FALSE(EngineSlotInstance(slot)->IsRunning());
    EXPECT_EQ(GetEngineSlotState(slot), kSlotCreated);
  }
  EXPECT_EQ(manager->GetEngineCount(), 2);  // the slots stay occupied
  FrameInfo info{};
  // A terminated engine is back in the created state, so a step is refused with -1 like any other
  // call that needs a running engine.
  EXPECT_EQ(running->StepWithoutAudio(MidiEventList{0, nullptr}, &info), -1);

  // After the next initialise an engine sings again once it is configured against the new registry.
  ASSERT_EQ(GLN_TKZ_InitializeManager(manager, &catalogue), 0);
  // Start is refused until Configure binds the engine to the registry built by the new initialise.
  // The last check compares against that registry's common singer.
  EXPECT_EQ(running->Start(), -1);
  ASSERT_EQ(running->Configure(EngineConfig{44100, 256, "alto", 0, 0, 1, 0}), 0);
  ASSERT_EQ(running->Start(), 0);
  EXPECT_EQ(EngineSlotInstance(runningSlot)->GetCommonSinger(), GlobalVoiceRegistry().GetCommonSinger());
}

TEST_F(EngineInterfaceTest, BothVoiceListFormsReachTheRegistryOnlyWithTheFixedCode) {
  // One request is in the full VoiceRequest form and one record is in the shorter form with
  // settings[4] set. The registry stores the record's settings[4] as the request's ope (70).
  VoiceRequest request = EmptyVoiceRequest();
  request.bank = 3;
  request.program = 9;
  const VoiceRequestList whole{1, &request};
  VoiceInterfaceRecord record{};
  record.bank = 5;
  record.program = 6;
  record.settings[4] = 70;
  const VoiceInterfaceRecordList shorter{1, &record};

  // A wrong interface code is refused without touching the registry, but it is still stored in
  // lastInterfaceCode.
  EXPECT_EQ(HandVoiceRequestList(kInterfaceCode + 1, &whole), -1);
  EXPECT_TRUE(GlobalVoiceRegistry().GetVoiceRequests().empty());
  EXPECT_EQ(Globals().lastInterfaceCode, kInterfaceCode + 1);
  EXPECT_EQ(HandVoiceRequestList(kInterfaceCode, &whole), 0);
  ASSERT_EQ(GlobalVoiceRegistry().GetVoiceRequests().size(), 1u);
  EXPECT_EQ(GlobalVoiceRegistry().GetVoiceRequests()[0].program, 9);

  // The record form refuses a wrong code in the same way and leaves the earlier list (program 9)
  // in place.
  EXPECT_EQ(SetVoiceRequestListFromRecords(kInterfaceCode + 2, &shorter), -1);
  EXPECT_EQ(Globals().lastInterfaceCode, kInterfaceCode + 2);
  EXPECT_EQ(GlobalVoiceRegistry().GetVoiceRequests()[0].program, 9);  // unchanged
  EXPECT_EQ(SetVoiceRequestListFromRecords(kInterfaceCode, &shorter), 0);
  ASSERT_EQ(GlobalVoiceRegistry().GetVoiceRequests().size(), 1u);
  EXPECT_EQ(GlobalVoiceRegistry().GetVoiceRequests()[0].bank, 5);
  EXPECT_EQ(GlobalVoiceRegistry().GetVoiceRequests()[0].ope, 70);

  // After a terminate, both forms are refused even with the right code.
  GLN_TKZ_TerminateManager(manager);
  EXPECT_EQ(SetVoiceRequestListFromRecords(kInterfaceCode, &shorter), -1);
  EXPECT_EQ(HandVoiceRequestList(kInterfaceCode, &whole), -1);
}

TEST_F(EngineInterfaceTest, RebuildMovesTheEngineToTheLowestFreeSlot) {
  IEngine* first = manager->CreateEngine();
  IEngine* second = RunningEngine(48000, "tenor");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // `first` took slot 0, so the running engine sits in slot 1.
  EXPECT_EQ(static_cast<EngineImpl*>(second)->Slot(), 1);
  // Set-up setters refuse a running engine.
  ASSERT_EQ(second->SetTuning(450.0f), -1);  // running
  EXPECT_EQ(first->Release(), 0);
  // A flag of 1 asks Reset to rebuild. Slot 0 was freed by the release, so the engine moves there
  // and slot 1 becomes empty. It keeps running, and its settings (48000 Hz, "tenor", stored value
  // 7) move with it.
  const uint8_t rebuild = 1;
  ASSERT_TRUE(second->Reset(&rebuild));
  EXPECT_EQ(static_cast<EngineImpl*>(second)->Slot(), 0);
  EXPECT_EQ(GetEngineSlotState(1), kSlotEmpty);
  EXPECT_EQ(second->GetState(), kSlotRunning);
  const EngineSlotSettings* settings = EngineSlotSettingsOf(0);
  EXPECT_EQ(settings->outputSampleRate, 48000);
  EXPECT_STREQ(settings->singerName, "tenor");
  EXPECT_EQ(settings->firstStoredValue, 7);
  // Restart in place keeps the slot.
  const uint8_t restart = 0;
  // A flag of 0 or a null flag restarts in place. Reset returns a bool, not a status.
  ASSERT_TRUE(second->Reset(&restart));
  EXPECT_EQ(static_cast<EngineImpl*>(second)->Slot(), 0);
  ASSERT_TRUE(second->Reset(nullptr));
  EXPECT_EQ(second->Stop(), 0);
  EXPECT_FALSE(second->Reset(&restart));  // only a running engine resets
}

TEST_F(EngineInterfaceTest, RenderAt44100NeedsExactly256Samples) {
  IEngine* engine = RunningEngine(44100);
  // The buffer is prefilled with 7 so that written and untouched samples can be told apart.
  std::vector<int16_t> samples(300, 7);
  for (int32_t capacity : {255, 257}) {
    // At 44100 Hz a frame maps one to one onto 256 output samples, so any other capacity is
    // refused. PcmBuffer.count is the capacity going in and the number of samples written coming
    // out.
    PcmBuffer out{capacity, samples.data()};
    EXPECT_EQ(engine->Render(MidiEventList{0, nullptr}, &out), -1) << capacity;
  }
  PcmBuffer out{256, samples.data()};
  ASSERT_EQ(engine->Render(MidiEventList{0, nullptr}, &out), 0);
  EXPECT_EQ(out.count, 256);
  // With no note playing, the frame is silence.
  EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 256, [](int16_t s) { return s == 0; }));
  EXPECT_EQ(samples[256], 7);  // nothing written past the frame
  PcmBuffer end{256, samples.data()};
  // An event count of -1 ends the stream: the call succeeds and writes nothing.
  EXPECT_EQ(engine->Render(MidiEventList{-1, nullptr}, &end), 0);
  EXPECT_EQ(end.count, 0);
  EXPECT_EQ(engine->Render(MidiEventList{0, nullptr}, nullptr), -1);
  FrameInfo info{};
  EXPECT_EQ(engine->RenderWithInfo(MidiEventList{0, nullptr}, &out, &info), 0);
  // StepWithoutAudio advances a frame without producing samples and accepts a null info pointer.
  EXPECT_EQ(engine->StepWithoutAudio(MidiEventList{0, nullptr}, nullptr), 0);
  EXPECT_EQ(engine->StepWithoutAudio(MidiEventList{-1, nullptr}, &info), 0);
}

TEST_F(EngineInterfaceTest, ConvertedRatesDeliverTheirAverageAndRefuseSmallBuffers) {
  IEngine* at48 = RunningEngine(48000);
  std::vector<int16_t> samples(1200);
  // 440 samples are fewer than one 480-sample output chunk at 48000 Hz.
  PcmBuffer small{440, samples.data()};
  EXPECT_EQ(at48->Render(MidiEventList{0, nullptr}, &small), -1);
  PcmBuffer out{600, samples.data()};
  ASSERT_EQ(at48->Render(MidiEventList{0, nullptr}, &out), 0);
  EXPECT_EQ(out.count, 0);  // the first chunk of 441 input samples is not complete yet
  int64_t delivered = 0;
  const int frames = 441;  // 441 frames of 256 samples = 256 chunks of 441
  for (int i = 1; i < frames; ++i) {
    // count is reset before each call because Render overwrites it with the number of samples
    // written.
    out.count = 600;
    ASSERT_EQ(at48->Render(MidiEventList{0, nullptr}, &out), 0);
    // By the second frame 512 input samples have arrived. One 441-sample chunk is then complete,
    // and it comes out as 480 samples (441 in becomes 480 out, the ratio of 44100 to 48000).
    if (i == 1) {
      EXPECT_EQ(out.count, 480);
    }
    delivered += out.count;
  }
  // 441 frames of 256 samples give 112,896 input samples, exactly 256 chunks of 441. That delivers
  // 256 × 480 = 122,880 samples, all after the first call.
  EXPECT_EQ(delivered, 256 * 480);

  IEngine* at96 = RunningEngine(96000);
  PcmBuffer refused{557, samples.data()};
  EXPECT_EQ(at96->Render(MidiEventList{0, nullptr}, &refused), -1);
  PcmBuffer accepted{558, samples.data()};
  EXPECT_EQ(at96->Render(MidiEventList{0, nullptr}, &accepted), 0);
  accepted.count = 1200;
  EXPECT_EQ(at96->Render(MidiEventList{-1, nullptr}, &accepted), 0);  // flush
}

TEST_F(EngineInterfaceTest, StatesRefuseWhatTheyDoNotAllow) {
  IEngine* engine = manager->CreateEngine();
  ASSERT_NE(engine, nullptr);
  // A created engine can neither start nor stop. IsIdle answers 0 here but -1 once the engine
  // runs, as checked further down.
  EXPECT_EQ(engine->GetState(), kSlotCreated);
  EXPECT_EQ(engine->Stop(), -1);
  EXPECT_EQ(engine->Start(), -1);
  EXPECT_EQ(engine->IsIdle(), 0);
  // No score exists before a configuration.
  EXPECT_EQ(engine->SetPlayParameters(PlayParameters{{1, 2, 0}}, 7), -1);
  EXPECT_EQ(engine->MovePhonemePosition(1), -1);
  EXPECT_EQ(engine->SetController(1, 2), -1);
  // 22050 Hz and a 300-sample frame are refused and leave the engine created, while a null singer
  // name is accepted.
  EXPECT_EQ(engine->Configure(EngineConfig{22050, 256, "alto", 0, 0, 1, 0}), -1);
  EXPECT_EQ(engine->GetState(), kSlotCreated);
  EXPECT_EQ(engine->Start(), -1);
  EXPECT_EQ(engine->Configure(EngineConfig{44100, 300, "alto", 0, 0, 1, 0}), -1);
  ASSERT_EQ(engine->Configure(EngineConfig{44100, 256, nullptr, 0, 0, 1, 0}), 0);
  EXPECT_EQ(engine->GetState(), kSlotConfigured);
  // A configured engine accepts Stop, and the score calls that were refused before configuration
  // now succeed.
  EXPECT_EQ(engine->Stop(), 0);
  EXPECT_EQ(engine->SetPlayParameters(PlayParameters{{1, 2, 0}}, 4), 0);
  EXPECT_EQ(EngineSlotInstance(0)->GetReadDetailLevel(), 0);
  EXPECT_EQ(engine->MovePhonemePosition(1), 0);
  // A bad configuration of a configured engine sets it back to created.
  EXPECT_EQ(engine->Configure(EngineConfig{22050, 256, "alto", 0, 0, 1, 0}), -1);
  EXPECT_EQ(engine->GetState(), kSlotCreated);
  ASSERT_EQ(engine->Configure(EngineConfig{44100, 256, "alto", 0, 0, 2, 0}), 0);
  ASSERT_EQ(engine->Start(), 0);
  // A running engine answers IsIdle with -1 and refuses a new configuration.
  EXPECT_EQ(engine->IsIdle(), -1);
  EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, "alto", 0, 0, 1, 0}), -1);
  int32_t latency = 5;
  // GetLatency overwrites the 5 put in beforehand, so the write is observed. A null out pointer is
  // refused.
  EXPECT_EQ(engine->GetLatency(&latency), 0);
  EXPECT_EQ(latency, 0);
  EXPECT_EQ(engine->GetLatency(nullptr), -1);
  EXPECT_EQ(engine->SetLiveParameters(LiveVoiceControls{{1, 2, 3, 4, 5, 6}}), 0);
  EXPECT_EQ(EngineSlotInstance(0)->GetLiveControls().values[5], 6);
  EXPECT_EQ(engine->NoOperation(), 0);
  EXPECT_EQ(engine->SetNamedValue("a.b", 1.0f, 1, 0.0f, 0.0f), 0);
  // SetNamedValue accepts a null name with status 0. A null phoneme array with a count of 3 is
  // refused, while one zeroed entry is accepted.
  EXPECT_EQ(engine->SetNamedValue(nullptr, 1.0f, 1, 0.0f, 0.0f), 0);
  EXPECT_EQ(engine->SetPhonemeSequence(nullptr, 3, 0, 0), -1);
  PhonemeEntry entry{};
  EXPECT_EQ(engine->SetPhonemeSequence(&entry, 1, 0, 0), 0);
}

TEST_F(EngineInterfaceTest, SetUpSettersClampAndRefuseARunningEngine) {
  IEngine* engine = manager->CreateEngine();
  ASSERT_NE(engine, nullptr);
  // Tuning is clamped to 466.2 Hz and 415.3 Hz. These are 440 Hz one semitone up (440 × 2^(1/12) ≈
  // 466.16) and one semitone down (≈ 415.30).
  EXPECT_EQ(engine->SetTuning(500.0f), 0);
  EXPECT_FLOAT_EQ(EngineSlotSettingsOf(0)->tuning, 466.2f);
  EXPECT_EQ(engine->SetTuning(400.0f), 0);
  EXPECT_FLOAT_EQ(EngineSlotSettingsOf(0)->tuning, 415.3f);
  // A negative first argument is refused.
  EXPECT_EQ(engine->ResetCurveSegments(-1, 0), -1);
  EXPECT_EQ(engine->ResetCurveSegments(4, 10), 0);
  const float values[3] = {1, 2, 3};
  const float pitches[3] = {0, -FLT_MAX, 100};
  // A pitch of -FLT_MAX is accepted. A null value array or a zero fifth field is refused.
  EXPECT_EQ(engine->AddCurveSegment(CurveSegmentInput{0, 3, 0, 3, 3, values, pitches, 0}), 0);
  EXPECT_EQ(engine->AddCurveSegment(CurveSegmentInput{0, 3, 0, 3, 3, nullptr, pitches, 0}), -1);
  EXPECT_EQ(engine->AddCurveSegment(CurveSegmentInput{0, 3, 0, 3, 0, values, pitches, 0}), -1);
  const float phases[34] = {};
  // A start position of 0 sets the start gate and an audible start of frame 3087. That frame is
  // 17.92 s at 256 samples per frame and 44100 Hz (17.92 × 44100 / 256 = 3087). Frame 3085 counts
  // as before it, but 3086 no longer does.
  EXPECT_EQ(engine->SetStartPosition(0, phases), 0);
  EXPECT_TRUE(EngineSlotInstance(0)->GetStartGate());
  EXPECT_EQ(EngineSlotInstance(0)->GetAudibleStartFrame(), 3087);
  EXPECT_TRUE(EngineSlotInstance(0)->IsBeforeAudibleStart(3085));
  EXPECT_FALSE(EngineSlotInstance(0)->IsBeforeAudibleStart(3086));
  // A start position of -4000 clears the gate.
  EXPECT_EQ(engine->SetStartPosition(-4000, phases), 0);
  EXPECT_FALSE(EngineSlotInstance(0)->GetStartGate());
  // The tuning stored while the engine was created is carried into the voice setup by Configure.
  ASSERT_EQ(engine->Configure(EngineConfig{44100, 256, "alto", 0, 0, 1, 0}), 0);
  const VoiceSetup& setup = EngineSlotInstance(0)->GetSetup();
  EXPECT_FLOAT_EQ(setup.tuning, 415.3f);
  ASSERT_EQ(engine->Start(), 0);
  // Once the engine runs, every set-up setter is refused and the stored tuning stays at 415.3.
  EXPECT_EQ(engine->SetTuning(440.0f), -1);
  EXPECT_FLOAT_EQ(EngineSlotSettingsOf(0)->tuning, 415.3f);
  EXPECT_EQ(engine->ResetCurveSegments(1, 0), -1);
  EXPECT_EQ(engine->AddCurveSegment(CurveSegmentInput{0, 3, 0, 3, 3, values, pitches, 0}), -1);
  EXPECT_EQ(engine->SetStartPosition(0, phases), -1);
}

TEST_F(EngineInterfaceTest, LongSingerNamesAreCutTo259Characters) {
  IEngine* engine = manager->CreateEngine();
  // 400 characters go in, and both the slot settings and the instance setup keep the first 259.
  const std::string name(400, 'n');
  ASSERT_EQ(engine->Configure(EngineConfig{44100, 256, name.c_str(), 0, 0, 1, 0}), 0);
  EXPECT_EQ(std::string(EngineSlotSettingsOf(0)->singerName), std::string(259, 'n'));
  EXPECT_EQ(std::string(EngineSlotInstance(0)->GetSetup().singerName), std::string(259, 'n'));
}

TEST_F(EngineInterfaceTest, ThirtyTwoEnginesThenNone) {
  std::vector<IEngine*> engines;
  // All 32 slots fill and a 33rd create returns null. Releasing slot 5 lets the next create take
  // that same index, the lowest free one.
  for (int i = 0; i < 32; ++i) engines.push_back(manager->CreateEngine());
  EXPECT_THAT(engines, ::testing::Not(::testing::Contains(nullptr)));
  EXPECT_EQ(manager->CreateEngine(), nullptr);
  EXPECT_EQ(manager->GetEngineCount(), 32);
  EXPECT_EQ(engines[5]->Release(), 0);
  EXPECT_EQ(GetEngineSlotState(5), kSlotEmpty);
  IEngine* again = manager->CreateEngine();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<EngineImpl*>(again)->Slot(), 5);
}

TEST_F(EngineInterfaceTest, BadSlotsAndUninitialisedCallsGiveStatuses) {
  // Slot-level calls report an index outside 0..31, or an empty slot, as -2. The setters are the
  // exception and answer -1.
  EXPECT_EQ(GetEngineSlotState(40), -2);
  EXPECT_EQ(GetEngineSlotState(-1), -2);
  EXPECT_EQ(GetEngineSlotState(3), kSlotEmpty);
  EXPECT_EQ(DestroyEngineSlot(3), -2);
  EXPECT_EQ(StartEngineSlot(99), -2);
  EXPECT_EQ(SetEngineSlotTuning(3, 440.0f), -1);  // the setters report a bad slot as -1
  EXPECT_EQ(StepEngineSlot(40, MidiEventList{0, nullptr}, nullptr), -2);
  EXPECT_EQ(ConfigureEngineSlot(0, EngineConfig{44100, 256, "a", 0, 0, 1, 0}), -2);
  IEngine* engine = manager->CreateEngine();
  ASSERT_NE(engine, nullptr);
  // A call with another interface code is remembered: configuring and starting then refuse until a
  // call with the right code.
  EXPECT_EQ(CreateEngineSlot(kInterfaceCode + 1), -1);
  EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, "a", 0, 0, 1, 0}), -1);
  EXPECT_EQ(HandVoiceRequestList(kInterfaceCode, nullptr), 0);
  EXPECT_EQ(engine->Configure(EngineConfig{44100, 256, "a", 0, 0, 1, 0}), 0);
  EXPECT_EQ(engine->Release(), 0);
  EXPECT_EQ(DestroyEngineSlot(0), -2);  // a release of an empty slot

  // With the library terminated no engine can be created. The count is 0 because the only engine
  // was released above.
  GLN_TKZ_TerminateManager(manager);
  EXPECT_EQ(manager->CreateEngine(), nullptr);
  EXPECT_EQ(CountEngineSlots(), 0);
}

TEST(EngineInterfaceLayoutTest, EngineWrapperIsTableManagerAndSlot) {
  // The wrapper is pinned at 24 bytes, with the manager pointer at offset 8 and the slot at offset
  // 16. The first eight bytes are not checked. Reordering, resizing or adding fields breaks this
  // test.
  static_assert(sizeof(EngineImpl) == 24);
  // 0x1234 only has to come back unchanged at offset 8.
  EngineImpl engine(reinterpret_cast<ManagerImpl*>(0x1234), 17);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&engine);
  ManagerImpl* manager = nullptr;
  int32_t slot = 0;
  std::memcpy(&manager, bytes + 8, sizeof manager);
  std::memcpy(&slot, bytes + 16, sizeof slot);
  EXPECT_EQ(manager, reinterpret_cast<ManagerImpl*>(0x1234));
  EXPECT_EQ(slot, 17);
}

}  // namespace
}  // namespace TKZ5
