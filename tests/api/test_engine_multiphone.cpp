// A note that asks for a recorded attack (and release) from a compact KLIV database, sung through the
// whole engine: the host's catalogue names the database folder (written here by the fixture builder of
// make_kliv_db), the NRPN note carries the references (database id, sample index, amount and set-up
// level), the sequenced planner resolves them into the note record, the synthesis instance sets the
// multiphone voices up on the real KLIV engine and mixes their audio in, and the voices are gone once
// they have sounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "api/engine_globals.h"
#include "api/engine_slots.h"
#include "started_test_engine.h"
#include "api/manager.h"
#include "platform/engine_mutex.h"
#include "platform/worker_thread.h"
#include "score/track_timeline.h"
#include "support/fake_catalogue.h"
#include "support/forked_child.h"
#include "support/nrpn_encoder.h"
#include "support/yin_pitch.h"
#include "synth/multiphone/multiphone_voice.h"
#include "synth/instance/synth_instance.h"
#include "tkz/tkz.h"
#include "kliv_database_folder.h"
#include "multiphone_session.h"

namespace TKZ5 {
namespace {

constexpr int32_t kKlivId = MultiphoneSession::kKlivId;
constexpr int kHop = 256;
// The smallest delay a host can send (17,920 ms) in frames of 256 samples at 44,100 Hz: the note starts
// there, far enough ahead for the multiphone trigger's 0.2 s look-ahead.
constexpr int32_t kNoteStart = 3087;
constexpr int kNoteMs = 600;
constexpr int32_t kTail = 200;  // frames rendered after the note's planned end

using tkz::test::KlivDatabaseFolder;

// The multiphone references a note is sent with (a negative sample index sends none) and whether the
// instance may reach the engine's audio call (without it no voice is set up, but the planner still moves
// the note's onset for the attack).
struct MultiphoneRequest {
  int32_t sampleIndex = -1;
  int amountPercent = 50;
  int levelPercent = 50;
  bool audio = true;
  int32_t releaseIndex = -1;  // the second reference, with the same amount and level
  bool watchLoads = false;    // the sample loads go through WatchedLoad
};

// What the sample loads of a watched run saw (written by the threads that load, under the lock: the
// worker may run a note's two loads at once on two of its threads; read once the engine has stopped,
// which waits for everything it handed over).
struct LoadWatch {
  int loads = 0;
  int underEngineMutex = 0;  // loads during which another thread could not take the engine mutex
  std::vector<std::thread::id> threads;  // the thread of each load
};
LoadWatch g_loadWatch;
std::mutex g_loadWatchLock;

// The engine's sample load, after asking from another thread whether the engine mutex is free: a load
// that held it would make every other engine's render call wait for it.
int WatchedLoad(KlivDatabase* database, int side, KlivLabelPath path, const char* name, kvrnaHandle* handle) {
  {
    const std::lock_guard<std::mutex> hold(g_loadWatchLock);
    ++g_loadWatch.loads;
    g_loadWatch.threads.push_back(std::this_thread::get_id());
  }
  bool mutexFree = false;
  std::thread probe([&mutexFree] {
    if (tkz::platform::WaitForSingleObject(EngineMutex(), 0) == tkz::platform::WAIT_OBJECT_0) {
      mutexFree = true;
      tkz::platform::ReleaseMutex(EngineMutex());
    }
  });
  probe.join();
  if (!mutexFree) {
    const std::lock_guard<std::mutex> hold(g_loadWatchLock);
    ++g_loadWatch.underEngineMutex;
  }
  return DefaultKlivEngineCalls().loadSample(database, side, path, name, handle);
}

// The note message of a run: "a" on A4 for kNoteMs, the smallest delay ahead, with the request's
// references.
void AddNote(tkz::test::NrpnEncoder& nrpn, const MultiphoneRequest& reference) {
  nrpn.Delay(tkz::test::NrpnEncoder::kDelayBase);
  if (reference.sampleIndex >= 0) {
    nrpn.FieldWord(tkz::test::NrpnEncoder::kNote, 96, kKlivId);
    nrpn.FieldWord(tkz::test::NrpnEncoder::kNote, 97, reference.sampleIndex);
    nrpn.Field(tkz::test::NrpnEncoder::kNote, 98, static_cast<uint8_t>(reference.amountPercent));
    nrpn.Field(tkz::test::NrpnEncoder::kNote, 99, static_cast<uint8_t>(reference.levelPercent));
  }
  if (reference.releaseIndex >= 0) {
    nrpn.FieldWord(tkz::test::NrpnEncoder::kNote, 112, kKlivId);
    nrpn.FieldWord(tkz::test::NrpnEncoder::kNote, 113, reference.releaseIndex);
    nrpn.Field(tkz::test::NrpnEncoder::kNote, 114, static_cast<uint8_t>(reference.amountPercent));
    nrpn.Field(tkz::test::NrpnEncoder::kNote, 115, static_cast<uint8_t>(reference.levelPercent));
  }
  nrpn.Note(tkz::test::NoteSpec().Key(69).Ms(kNoteMs).Lyric({"a"}));
}

// What one run of the engine gave.
struct SungNote {
  std::vector<int16_t> pcm;          // every rendered sample, frame after frame
  int32_t noteStart = -1;            // the note record's first frame (moved by an attack's onset shift)
  int32_t noteEnd = -1;
  int32_t multiphoneKind = -1;
  int32_t framesWithAttackVoice = 0; // frames after which an attack voice was in the instance's list
  int32_t framesWithReleaseVoice = 0;
  int32_t firstFrameWithVoice = -1;  // the frame whose render call set the first voice up
  int32_t lastFrameWithVoice = -1;
  size_t voicesLeft = 0;             // voices in the list after the last frame
};

SynthInstance* OnlyInstance() {
  for (int32_t slot = 0; slot < kEngineSlotCount; ++slot) {
    if (SynthInstance* instance = EngineSlotInstance(slot)) return instance;
  }
  return nullptr;
}

using Session = MultiphoneSession;

// The catalogue index of the label "soft" of the fixture database's attack or release side, or -1.
int32_t SoftIndex(const std::string& klivFolder, bool attackSide) {
  Session session(klivFolder);
  return session.Initialised() ? session.SoftIndex(attackSide) : -1;
}

// Sings "a" on A4 for kNoteMs, starting at kNoteStart, with or without the reference, and renders
// until kTail frames after the note.
void Sing(const std::string& klivFolder, const MultiphoneRequest& reference, SungNote& run) {
  Session session(klivFolder);
  ASSERT_TRUE(session.Initialised());
  IEngine* engine = session.Manager()->CreateEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Configure(EngineConfig{44100, kHop, "testvoice", 0, 0, 1, 0}), 0);
  ASSERT_EQ(engine->Start(), 0);
  SynthInstance* instance = OnlyInstance();
  ASSERT_NE(instance, nullptr);
  // Outlives the instance: the session's teardown destroys the engine before this goes.
  static KlivEngineCalls withoutAudio = [] {
    KlivEngineCalls calls = DefaultKlivEngineCalls();
    calls.getAudioChunk = nullptr;
    return calls;
  }();
  if (!reference.audio) instance->SetKlivEngineCalls(&withoutAudio);
  static KlivEngineCalls watched = [] {
    KlivEngineCalls calls = DefaultKlivEngineCalls();
    calls.loadSample = WatchedLoad;
    return calls;
  }();
  if (reference.watchLoads) {
    g_loadWatch = LoadWatch{};
    instance->SetKlivEngineCalls(&watched);
  }

  tkz::test::NrpnEncoder nrpn;
  AddNote(nrpn, reference);

  std::vector<int16_t> block(kHop);
  PcmBuffer out{kHop, block.data()};
  const int32_t noteFrames = kNoteMs * 44100 / 1000 / kHop;
  const int32_t total = kNoteStart + noteFrames + kTail;
  run.pcm.reserve(static_cast<size_t>(total) * kHop);
  for (int32_t frame = 0; frame < total; ++frame) {
    ASSERT_EQ(engine->Render(frame == 0 ? nrpn.List() : MidiEventList{0, nullptr}, &out), 0) << frame;
    run.pcm.insert(run.pcm.end(), block.begin(), block.end());
    if (frame == 0) {
      TrackTimeline* timeline = instance->GetTimeline();
      ASSERT_NE(timeline, nullptr);
      ASSERT_EQ(timeline->NoteRecordCount(), 1);
      const NoteRecord& record = *timeline->NotesBegin();
      run.noteStart = record.soundStart;
      run.noteEnd = record.soundEnd;
      run.multiphoneKind = record.multiphoneKind;
    }
    const auto& list = instance->GetMultiphoneVoices();
    if (!list.empty()) run.lastFrameWithVoice = frame;
    if (!list.empty() && run.firstFrameWithVoice < 0) run.firstFrameWithVoice = frame;
    if (std::any_of(list.begin(), list.end(), [](const auto& v) { return v->attack != 0; })) ++run.framesWithAttackVoice;
    if (std::any_of(list.begin(), list.end(), [](const auto& v) { return v->attack == 0; })) ++run.framesWithReleaseVoice;
  }
  run.voicesLeft = instance->GetMultiphoneVoices().size();
  // Stopped, the engine has nothing at work on the worker any more.
  ASSERT_EQ(engine->Stop(), 0);
}

double Rms(const std::vector<int16_t>& pcm, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, static_cast<int64_t>(pcm.size()));
  if (to <= from) return 0.0;
  double sum = 0.0;
  for (int64_t i = from; i < to; ++i) {
    const double x = pcm[static_cast<size_t>(i)];
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<double>(to - from));
}

double DifferenceRms(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>({to, static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size())});
  if (to <= from) return 0.0;
  double sum = 0.0;
  for (int64_t i = from; i < to; ++i) {
    const double d = static_cast<double>(a[static_cast<size_t>(i)]) - b[static_cast<size_t>(i)];
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(to - from));
}

double PitchAt(const std::vector<int16_t>& pcm, int32_t fromFrame, int32_t toFrame) {
  const size_t from = static_cast<size_t>(fromFrame) * kHop;
  const size_t to = std::min(pcm.size(), static_cast<size_t>(toFrame) * kHop);
  if (to <= from) return 0.0;
  return tkz::test::YinMedianPitch(std::span<const int16_t>(pcm.data() + from, to - from), 44100.0, 100.0, 1000.0,
                                   2048, 512);
}

TEST(EngineMultiphone, AnAttackReferenceChangesTheNoteStartThroughTheKlivEngineAndLeavesNoVoice) {
  KlivDatabaseFolder folder;
  ASSERT_TRUE(folder.ok);
  const int32_t soft = SoftIndex(folder.path, true);
  ASSERT_GE(soft, 0) << "the catalogue was not told the fixture's attack label";

  SungNote plain;
  Sing(folder.path, MultiphoneRequest{}, plain);
  if (HasFatalFailure()) return;
  SungNote attack;
  Sing(folder.path, MultiphoneRequest{soft, 50, 50, true}, attack);
  if (HasFatalFailure()) return;
  // The same request with the engine's audio call out of reach: the planner moves the onset alike, but
  // no voice sounds, so what differs from `attack` is the recorded sample's own sound.
  SungNote shifted;
  Sing(folder.path, MultiphoneRequest{soft, 50, 50, false}, shifted);
  if (HasFatalFailure()) return;

  // The note records carry the attack request only when the note asked for it; a voice sounds only
  // where the engine's audio is reachable.
  EXPECT_EQ(plain.multiphoneKind, 0);
  EXPECT_EQ(attack.multiphoneKind, 2);
  EXPECT_EQ(shifted.multiphoneKind, 2);
  EXPECT_EQ(plain.framesWithAttackVoice, 0);
  EXPECT_EQ(shifted.framesWithAttackVoice, 0);
  EXPECT_GT(attack.framesWithAttackVoice, 10);
  EXPECT_EQ(attack.framesWithReleaseVoice, 0);
  EXPECT_EQ(shifted.noteStart, attack.noteStart);
  EXPECT_LE(attack.noteStart, plain.noteStart);

  // Before the voice's pre-roll the runs are silent alike.
  const int32_t first = attack.noteStart;
  EXPECT_EQ(DifferenceRms(plain.pcm, attack.pcm, 0, int64_t{first - 40} * kHop), 0.0);
  EXPECT_EQ(DifferenceRms(shifted.pcm, attack.pcm, 0, int64_t{first - 40} * kHop), 0.0);
  // Near the start (the voice's lead and the note's first 0.3 s) the sample changes the sound clearly,
  // against the plain note and against the note moved alike without the sample.
  const int64_t from = int64_t{first - 34} * kHop;
  const int64_t to = int64_t{first + 52} * kHop;
  const double level = std::max({Rms(plain.pcm, from, to), Rms(attack.pcm, from, to), Rms(shifted.pcm, from, to)});
  EXPECT_GT(level, 20.0);
  EXPECT_GT(DifferenceRms(plain.pcm, attack.pcm, from, to), 0.25 * level);
  EXPECT_GT(DifferenceRms(shifted.pcm, attack.pcm, from, to), 0.25 * level);
  // Every note sounds on its pitch (A4).
  for (const SungNote* run : {&plain, &attack, &shifted}) {
    const double f0 = PitchAt(run->pcm, run->noteStart + 10, run->noteEnd - 10);
    EXPECT_NEAR(tkz::test::CentsBetween(f0, 440.0), 0.0, 50.0) << f0;
  }
  // Every voice is retired within the run, no later than shortly after the note.
  EXPECT_EQ(attack.voicesLeft, 0u);
  EXPECT_GE(attack.lastFrameWithVoice, attack.noteStart);
  EXPECT_LE(attack.lastFrameWithVoice, attack.noteEnd + 10);
  // The same request sings the same samples again (the database cache and the engine's voices keep
  // nothing from one engine to the next).
  SungNote again;
  Sing(folder.path, MultiphoneRequest{soft, 50, 50, true}, again);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(again.pcm == attack.pcm);
  // The mixed output stays off full scale.
  const auto [low, high] = std::minmax_element(attack.pcm.begin(), attack.pcm.end());
  EXPECT_GT(*low, INT16_MIN);
  EXPECT_LT(*high, INT16_MAX);
}

// The fixture's "soft" labels on both sides, in the folder's catalogue order (-1 where missing).
struct SoftLabels {
  explicit SoftLabels(const std::string& klivFolder)
      : attack(SoftIndex(klivFolder, true)), release(SoftIndex(klivFolder, false)) {}
  bool Found() const { return attack >= 0 && release >= 0; }
  int32_t attack;
  int32_t release;
};

TEST(EngineMultiphone, AttackAndReleaseReferencesSingTwoVoicesAndLeaveNone) {
  KlivDatabaseFolder folder;
  ASSERT_TRUE(folder.ok);
  const SoftLabels soft(folder.path);
  ASSERT_TRUE(soft.Found());
  const int32_t attackSoft = soft.attack;
  const int32_t releaseSoft = soft.release;

  SungNote attack;
  Sing(folder.path, MultiphoneRequest{attackSoft, 50, 50, true}, attack);
  if (HasFatalFailure()) return;
  SungNote both;
  Sing(folder.path, MultiphoneRequest{attackSoft, 50, 50, true, releaseSoft}, both);
  if (HasFatalFailure()) return;
  // One trigger sets both voices up.
  EXPECT_EQ(both.multiphoneKind, 3);
  EXPECT_EQ(both.noteStart, attack.noteStart);
  EXPECT_GT(both.framesWithAttackVoice, 10);
  EXPECT_GT(both.framesWithReleaseVoice, 10);
  // The release sample changes the note's last 0.3 s.
  const int64_t from = int64_t{both.noteEnd - 52} * kHop;
  const int64_t to = int64_t{both.noteEnd + 12} * kHop;
  const double level = std::max(Rms(attack.pcm, from, to), Rms(both.pcm, from, to));
  EXPECT_GT(level, 20.0);
  EXPECT_GT(DifferenceRms(attack.pcm, both.pcm, from, to), 0.25 * level);
  const double f0 = PitchAt(both.pcm, both.noteStart + 10, both.noteEnd - 10);
  EXPECT_NEAR(tkz::test::CentsBetween(f0, 440.0), 0.0, 50.0) << f0;
  // The release voice fades out over the sample's 10 frames after the note and goes one frame later;
  // nothing sounds after it.
  EXPECT_EQ(both.voicesLeft, 0u);
  EXPECT_GE(both.lastFrameWithVoice, both.noteEnd);
  EXPECT_LE(both.lastFrameWithVoice, both.noteEnd + 12);
  EXPECT_EQ(Rms(both.pcm, int64_t{both.lastFrameWithVoice + 2} * kHop, static_cast<int64_t>(both.pcm.size())), 0.0);
}

TEST(EngineMultiphone, TheSamplesLoadOffTheRenderThreadWithoutTheEngineMutexAndSingTheSame) {
  // Other engines render while one loads its samples: the loads (one per side) run on the worker thread,
  // not in the render calls, and leave the engine mutex free; the note sings as through the engine's own
  // calls.
  KlivDatabaseFolder folder;
  ASSERT_TRUE(folder.ok);
  const SoftLabels soft(folder.path);
  ASSERT_TRUE(soft.Found());
  SungNote plain;
  Sing(folder.path, MultiphoneRequest{soft.attack, 50, 50, true, soft.release}, plain);
  if (HasFatalFailure()) return;
  SungNote watched;
  Sing(folder.path, MultiphoneRequest{soft.attack, 50, 50, true, soft.release, true}, watched);
  if (HasFatalFailure()) return;
  EXPECT_EQ(g_loadWatch.loads, 2);
  EXPECT_EQ(g_loadWatch.underEngineMutex, 0);
  ASSERT_EQ(g_loadWatch.threads.size(), 2u);
  for (const std::thread::id& thread : g_loadWatch.threads) EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_GT(watched.framesWithAttackVoice, 10);
  EXPECT_TRUE(watched.pcm == plain.pcm);
}

// The handles an engine makes and gives back through the library's own functions (so that the work runs
// on the worker thread as with them), and loads that can be held at their start.
struct HandleWatch {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> loads{0};
  std::atomic<bool> holdLoads{false};
  std::atomic<int> held{0};  // loads that waited
};
HandleWatch g_handles;

kvrnaHandle* CountedCreate() {
  ++g_handles.created;
  return DefaultKlivEngineCalls().create();
}
void CountedDestroy(kvrnaHandle* handle) {
  ++g_handles.destroyed;
  DefaultKlivEngineCalls().destroy(handle);
}
int HeldLoad(KlivDatabase* database, int side, KlivLabelPath path, const char* name, kvrnaHandle* handle) {
  ++g_handles.loads;
  if (g_handles.holdLoads.load()) {
    ++g_handles.held;
    while (g_handles.holdLoads.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return DefaultKlivEngineCalls().loadSample(database, side, path, name, handle);
}

// A task that holds the worker until the test lets it go.
struct WorkerGate {
  static void Hold(void* owner) {
    auto& gate = *static_cast<WorkerGate*>(owner);
    gate.entered.store(true);
    while (!gate.open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tkz::platform::WorkerTask task{&Hold, this};
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

// What ends an engine's part while its samples' loads are pending (a running engine takes no new
// configuration: it stops first).
enum class Ending { kStop, kRelease, kTerminate };

// The counted handles and held loads in place of the library's own.
const KlivEngineCalls& CountedCalls() {
  static const KlivEngineCalls counted = [] {
    KlivEngineCalls calls = DefaultKlivEngineCalls();
    calls.create = &CountedCreate;
    calls.destroy = &CountedDestroy;
    calls.loadSample = &HeldLoad;
    return calls;
  }();
  return counted;
}

// An engine of the session (`engine`), started, whose multiphone note's two samples have been handed
// to the worker and are held there, rendered up to the frame before the voices' set-up: the loads wait
// behind the gate's task, or (`running`) the first one is held in its load.
void RenderUntilLoadsAreHeld(Session& session, IEngine*& engine, const SoftLabels& soft, bool running,
                             WorkerGate& gate) {
  g_handles.created = g_handles.destroyed = g_handles.loads = g_handles.held = 0;
  ASSERT_TRUE(session.Initialised());
  engine = session.Manager()->CreateEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Configure(EngineConfig{44100, kHop, "testvoice", 0, 0, 1, 0}), 0);
  // A worker of one thread, which the gate's task holds (the Start keeps a running worker's threads).
  tkz::platform::StopWorker();
  ASSERT_TRUE(tkz::platform::StartWorker(1));
  ASSERT_EQ(engine->Start(), 0);
  ASSERT_EQ(tkz::platform::WorkerThreads(), 1);
  SynthInstance* instance = OnlyInstance();
  ASSERT_NE(instance, nullptr);
  instance->SetKlivEngineCalls(&CountedCalls());
  tkz::test::NrpnEncoder nrpn;
  AddNote(nrpn, MultiphoneRequest{soft.attack, 50, 50, true, soft.release});
  std::vector<int16_t> block(kHop);
  PcmBuffer out{kHop, block.data()};
  ASSERT_EQ(engine->Render(nrpn.List(), &out), 0);
  ASSERT_EQ(instance->GetTimeline()->NoteRecordCount(), 1);
  const NoteRecord& record = *instance->GetTimeline()->NotesBegin();
  ASSERT_EQ(record.multiphoneKind, 3);
  const int32_t setUp = record.start - static_cast<int32_t>(std::floor(0.2 / (kHop / 44100.0)));
  if (running) {
    g_handles.holdLoads = true;
  } else {
    tkz::platform::PostTask(gate.task);
    while (!gate.entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int32_t frame = 1; frame < setUp - 1; ++frame) ASSERT_EQ(engine->Render(MidiEventList{0, nullptr}, &out), 0);
  if (running) {
    while (g_handles.held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(instance->GetMultiphoneVoices().empty());
}

// Lets what holds the worker go once a thread waits for the worker or `ended` is set.
std::thread OpenWhenWaitedFor(WorkerGate& gate, const std::atomic<bool>& ended) {
  return std::thread([&gate, &ended] {
    while (!ended.load() && tkz::platform::WorkerWaiters() == 0) std::this_thread::yield();
    g_handles.holdLoads = false;
    gate.open = true;
  });
}

// The database folder and its soft labels, for the tests of loads held on the worker.
class EngineMultiphoneWorker : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.ok);
    ASSERT_TRUE(soft.Found());
  }
  KlivDatabaseFolder folder;
  const SoftLabels soft{folder.path};
};

TEST_F(EngineMultiphoneWorker, AnEngineThatStopsGoesOrTerminatesWithALoadPendingLeavesNothingBehind) {
  // The note's two samples are handed to the worker ahead of the voices' set-up. Before the set-up the
  // engine stops, is released or the library terminates, while the loads wait on
  // the worker (held by another task) or while the first runs (held in the load). Loads that had not
  // started never run, the one under way is waited for (but not the other task), every handle made is
  // destroyed, nothing the engine handed over is left on the worker, and the library's teardown finds
  // nothing at work.
  for (const bool running : {false, true}) {
    for (const Ending ending : {Ending::kStop, Ending::kRelease, Ending::kTerminate}) {
      SCOPED_TRACE(std::string(running ? "a load running, " : "loads waiting, ") + std::to_string(static_cast<int>(ending)));
      Session session(folder.path);
      IEngine* engine = nullptr;
      WorkerGate gate;
      RenderUntilLoadsAreHeld(session, engine, soft, running, gate);
      if (HasFatalFailure()) return;
      // What holds the worker lets go once the ending waits for the worker (having taken back what had
      // not started) or has returned without waiting.
      std::atomic<bool> ended{false};
      std::thread opener = OpenWhenWaitedFor(gate, ended);
      switch (ending) {
        case Ending::kStop:
          EXPECT_EQ(engine->Stop(), 0);
          break;
        case Ending::kRelease:
          engine->Release();
          break;
        case Ending::kTerminate:
          EXPECT_EQ(GLN_TKZ_TerminateManager(session.Manager()), 0);
          EXPECT_FALSE(tkz::platform::WorkerRunning());
          break;
      }
      // A stop or release (under the engine mutex) waits for no other work than its engine's: the task
      // that holds the worker stands for another engine's.
      if (!running && ending != Ending::kTerminate) {
        EXPECT_FALSE(gate.open.load()) << "waited for other work";
      }
      ended = true;
      opener.join();
      if (!gate.task.Done()) tkz::platform::AwaitTask(gate.task);
      EXPECT_EQ(g_handles.loads.load(), running ? 1 : 0);
      EXPECT_EQ(g_handles.created.load(), running ? 1 : 0);
      EXPECT_EQ(g_handles.destroyed.load(), g_handles.created.load());
      // The engine a terminate left in its slot goes with the library initialised again.
      if (ending == Ending::kTerminate) {
        ASSERT_EQ(session.InitializeAgain(), 0);
        EXPECT_EQ(engine->Release(), 0);
      }
    }
  }
}

TEST_F(EngineMultiphoneWorker, AForkedChildOfAHostWhoseWorkerRunsStopsItsEngineAndExits) {
  // The host forks while its engine's loads wait on the worker (behind another task) or one runs (held
  // in the load): the fork lets the task under way end first. The child, which has no worker, stops the
  // engine (taking back the loads the parent left queued for it) and exits, which stops the worker at
  // the library's unload; the parent goes on with its own worker.
  if (!tkz::test::kForkSafeAllocator) GTEST_SKIP() << tkz::test::kForkUnsafeAllocator;
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "a load running" : "loads waiting");
    Session session(folder.path);
    IEngine* engine = nullptr;
    WorkerGate gate;
    RenderUntilLoadsAreHeld(session, engine, soft, running, gate);
    if (HasFatalFailure()) return;
    std::atomic<bool> ended{false};
    std::thread opener = OpenWhenWaitedFor(gate, ended);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      const bool stopped = engine->Stop() == 0 && g_handles.destroyed.load() == g_handles.created.load();
      std::exit(stopped ? 0 : 3);
    }
    ended = true;
    opener.join();
    ASSERT_GT(child, 0);
    // A child that hangs is ended after a bound far beyond what it needs, and counts as failed.
    EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(120)));
    // The parent's worker runs both loads once it is let go.
    if (!gate.task.Done()) tkz::platform::AwaitTask(gate.task);
    while (!tkz::platform::WorkerIdle()) std::this_thread::yield();
    EXPECT_EQ(engine->Stop(), 0);
    EXPECT_EQ(g_handles.loads.load(), 2);
    EXPECT_EQ(g_handles.destroyed.load(), g_handles.created.load());
    EXPECT_TRUE(tkz::platform::WorkerRunning());
    EXPECT_EQ(engine->Release(), 0);
  }
}

// The state letter of one of the process's threads (R running, S sleeping, ...), '?' when unknown.
char ThreadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST_F(EngineMultiphoneWorker, AForkedChildExitsWhileATerminateWaitsForARenderCallOfItsParent) {
  // One thread's render call waits for the worker's loads at the multiphone set-up (the worker held by
  // another task), another thread's terminate waits at the gate for that call, and the main thread
  // forks. The child, which has neither thread, exits at once: its exit waits for none of the parent's
  // waiters and leaves the engine the render call was in to the system. The parent goes on: the render
  // call gets its loads, then the terminate runs.
  if (!tkz::test::kForkSafeAllocator) GTEST_SKIP() << tkz::test::kForkUnsafeAllocator;
  Session session(folder.path);
  IEngine* engine = nullptr;
  WorkerGate gate;
  RenderUntilLoadsAreHeld(session, engine, soft, false, gate);
  if (HasFatalFailure()) return;
  std::thread renderer([engine] {
    std::vector<int16_t> block(kHop);
    PcmBuffer out{kHop, block.data()};
    // The set-up's frame waits for the loads; once the terminate has run the engine refuses.
    for (int frame = 0; frame < 8 && engine->Render(MidiEventList{0, nullptr}, &out) == 0; ++frame) {
    }
  });
  while (tkz::platform::WorkerWaiters() == 0) std::this_thread::yield();
  std::atomic<pid_t> terminating{0};
  std::thread terminator([&session, &terminating] {
    terminating = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_EQ(GLN_TKZ_TerminateManager(session.Manager()), 0);
  });
  // The terminate's only wait is at the gate.
  while (terminating.load() == 0 || ThreadState(terminating.load()) != 'S') std::this_thread::yield();
  // The fork lets the worker's task under way end first: the gate opens once the forking thread waits
  // for it beside the render call.
  std::thread opener([&gate] {
    while (tkz::platform::WorkerWaiters() < 2) std::this_thread::yield();
    gate.open = true;
  });
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) std::exit(0);
  opener.join();
  if (child < 0) {
    ADD_FAILURE() << "no child could be made";
  } else {
    EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(60)));
  }
  renderer.join();
  terminator.join();
  EXPECT_FALSE(tkz::platform::WorkerRunning());
  ASSERT_EQ(session.InitializeAgain(), 0);
  EXPECT_EQ(engine->Release(), 0);
}

// An engine of the session (`engine`), configured and started, whose instance uses `calls`; null when
// a step failed (with the failure recorded).
SynthInstance* StartWithCalls(Session& session, IEngine*& engine, const KlivEngineCalls& calls) {
  engine = session.Initialised() ? session.Manager()->CreateEngine() : nullptr;
  EXPECT_NE(engine, nullptr);
  if (engine == nullptr) return nullptr;
  EXPECT_EQ(engine->Configure(EngineConfig{44100, kHop, "testvoice", 0, 0, 1, 0}), 0);
  EXPECT_EQ(engine->Start(), 0);
  SynthInstance* instance = OnlyInstance();
  EXPECT_NE(instance, nullptr);
  if (instance != nullptr) instance->SetKlivEngineCalls(&calls);
  return instance;
}

TEST_F(EngineMultiphoneWorker, AForkedChildExitsWhileARenderCallOfItsParentIsInALoad) {
  // A host's render thread runs its engine's sample loads itself (the engine's calls keep them on the
  // render thread), and the main thread forks while that render call is inside a load. The child's copy
  // of the engine is half-way through the call, its load never to end there: the child's exit leaves
  // it to the system and ends at once. The parent's call goes on and its engine stops as any other.
  if (!tkz::test::kForkSafeAllocator) GTEST_SKIP() << tkz::test::kForkUnsafeAllocator;
  static const KlivEngineCalls heldOnRenderThread = [] {
    KlivEngineCalls calls = CountedCalls();
    calls.offRenderThread = 0;
    return calls;
  }();
  Session session(folder.path);
  IEngine* engine = nullptr;
  ASSERT_NE(StartWithCalls(session, engine, heldOnRenderThread), nullptr);
  g_handles.created = g_handles.destroyed = g_handles.loads = g_handles.held = 0;
  g_handles.holdLoads = true;
  const MultiphoneRequest request{soft.attack, 50, 50, true, soft.release};
  std::atomic<int> refused{0};
  std::thread renderer([engine, &request, &refused] {
    std::vector<int16_t> block(kHop);
    PcmBuffer out{kHop, block.data()};
    tkz::test::NrpnEncoder nrpn;
    AddNote(nrpn, request);
    for (int32_t frame = 0; frame < kNoteStart + kTail; ++frame) {
      if (engine->Render(frame == 0 ? nrpn.List() : MidiEventList{0, nullptr}, &out) != 0) ++refused;
    }
  });
  while (g_handles.held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) std::exit(0);
  if (child < 0) {
    ADD_FAILURE() << "no child could be made";
  } else {
    EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(60)));
  }
  g_handles.holdLoads = false;
  renderer.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(engine->Stop(), 0);
  EXPECT_EQ(g_handles.loads.load(), 2);
  EXPECT_EQ(g_handles.destroyed.load(), g_handles.created.load());
  EXPECT_EQ(engine->Release(), 0);
}

// A sample load of the host's own (an entry of the engine's call table) that enables its thread's
// cancellation itself and reaches a cancellation point, as a host's code may: the library holds a
// host's cancellation off over its own calls, but cannot for the code it calls back.
int CancellableLoad(KlivDatabase* database, int side, KlivLabelPath path, const char* name, kvrnaHandle* handle) {
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_testcancel();
  return DefaultKlivEngineCalls().loadSample(database, side, path, name, handle);
}

TEST_F(EngineMultiphoneWorker, AHostThreadCancelledInALoadItRunsItselfEndsAndTheEngineGoesOn) {
  // A host's render thread runs its engine's sample loads itself (the engine's calls keep them on the
  // render thread) and is cancelled by the host: the cancellation acts inside the load. The thread ends
  // there as cancelled, through every catch-all on its way (the load's, the task's, the engine call's);
  // the process goes on, and the engine stops, sings again and is released as any other.
  static const KlivEngineCalls onRenderThread = [] {
    KlivEngineCalls calls = DefaultKlivEngineCalls();
    calls.loadSample = &CancellableLoad;
    calls.offRenderThread = 0;
    return calls;
  }();
  Session session(folder.path);
  IEngine* engine = nullptr;
  SynthInstance* instance = StartWithCalls(session, engine, onRenderThread);
  ASSERT_NE(instance, nullptr);
  struct Singer {
    IEngine* engine;
    MultiphoneRequest request;
    std::atomic<bool> cancelled{false};  // the host has asked for the cancellation
    int32_t frames = 0;                  // render calls that returned
  } singer{engine, MultiphoneRequest{soft.attack, 50, 50, true, soft.release}};
  const auto sing = [](void* argument) -> void* {
    auto& s = *static_cast<Singer*>(argument);
    // Cancellation acts only inside the load: the test's own waits are no cancellation points then.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    while (!s.cancelled.load()) std::this_thread::yield();
    std::vector<int16_t> block(kHop);
    PcmBuffer out{kHop, block.data()};
    tkz::test::NrpnEncoder nrpn;
    AddNote(nrpn, s.request);
    for (; s.frames < kNoteStart + kTail; ++s.frames) {
      if (s.engine->Render(s.frames == 0 ? nrpn.List() : MidiEventList{0, nullptr}, &out) != 0) break;
    }
    return nullptr;
  };
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, sing, &singer), 0);
  EXPECT_EQ(pthread_cancel(thread), 0);
  singer.cancelled = true;
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_LT(singer.frames, kNoteStart) << "the cancellation acted in no load";
  EXPECT_TRUE(instance->GetMultiphoneVoices().empty());
  // The engine stops without waiting for the load that never ended, and sings again.
  EXPECT_EQ(engine->Stop(), 0);
  instance->SetKlivEngineCalls(nullptr);
  ASSERT_EQ(engine->Start(), 0);
  SungNote again;
  std::vector<int16_t> block(kHop);
  PcmBuffer out{kHop, block.data()};
  tkz::test::NrpnEncoder nrpn;
  AddNote(nrpn, singer.request);
  for (int32_t frame = 0; frame < kNoteStart + kTail; ++frame) {
    ASSERT_EQ(engine->Render(frame == 0 ? nrpn.List() : MidiEventList{0, nullptr}, &out), 0) << frame;
    if (!instance->GetMultiphoneVoices().empty()) ++again.framesWithAttackVoice;
  }
  EXPECT_GT(again.framesWithAttackVoice, 10);
  EXPECT_EQ(engine->Release(), 0);
}

// ---- a host thread cancelled in a terminate or an initialise ----

// The global call that a host thread makes while another renders, and is cancelled in.
enum class GlobalCall { kTerminate, kInitialize };

// The call of the thread that is cancelled: when it began (steady clock, ns) and what it returned.
struct CancelledCall {
  static constexpr int32_t kNotReturned = INT32_MIN;
  Session* session;
  GlobalCall call;
  std::atomic<int64_t> startedNs{-1};
  std::atomic<int32_t> result{kNotReturned};
};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The cancelled thread: makes the call, notes what it returned, then waits at cancellation points of
// its own for the cancellation, asked for during the call or after it.
void* CallThenAwaitCancellation(void* argument) {
  auto& c = *static_cast<CancelledCall*>(argument);
  c.startedNs = SteadyNs();
  const int32_t result =
      c.call == GlobalCall::kTerminate ? GLN_TKZ_TerminateManager(c.session->Manager()) : c.session->InitializeAgain();
  c.result = result;
  for (;;) {
    pthread_testcancel();
    usleep(100);
  }
  return nullptr;
}

constexpr int kHeldNoteFrames = 24;

// The first kHeldNoteFrames frames of a new real-time engine of the manager holding "a" on A4 (it sounds
// from its third frame on), the engine released again; empty when a step was refused.
std::vector<int16_t> SingHeldNote(IManager* manager) {
  IEngine* engine = manager->CreateEngine();
  if (engine == nullptr) return {};
  PhonemeEntry syllable{};
  syllable.count = 1;
  std::strcpy(syllable.phonemes[0], "a");
  tkz::test::NrpnEncoder on;
  on.NoteOn(69);
  std::vector<int16_t> pcm;
  std::vector<int16_t> block(kHop);
  PcmBuffer out{kHop, block.data()};
  bool sang = engine->Configure(EngineConfig{44100, kHop, "testvoice", 0, 0, 2, 0}) == 0 && engine->Start() == 0 &&
              engine->SetPhonemeSequence(&syllable, 1, 0, 0) == 0;
  for (int frame = 0; sang && frame < kHeldNoteFrames; ++frame) {
    sang = engine->Render(frame == 0 ? on.List() : MidiEventList{0, nullptr}, &out) == 0;
    pcm.insert(pcm.end(), block.begin(), block.end());
  }
  if (engine->Release() != 0 || !sang) return {};
  return pcm;
}

// What a trial's child tells by its exit status (ChildExitsCleanly shows it as status << 8).
enum TrialOutcome : int {
  kTrialPassed = 0,
  kSingerNotStarted = 3,     // the singing engine refused its Start
  kCallUnfinished = 4,       // the cancelled call never returned, or returned a failure
  kNotEndedCancelled = 5,    // the cancelled thread ended otherwise
  kNotInitialisedAgain = 6,  // the library refused to initialise again
  kSingerNotReleased = 7,
  kSangOtherwise = 8,        // a new engine did not sing as the reference engine did
  kNoThread = 9,
};

// Frames the singer renders before the other thread's call: its engine renders, the worker's threads run.
constexpr int32_t kFramesBeforeCall = 4;

// The trials of each call, cancelled from 0 to 3 ms into it in equal steps: fewer in the sanitizer
// builds, where a trial (a forked child that loads a voice) costs ten times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCancelledCallTrials = 5;
#else
constexpr int kCancelledCallTrials = 20;
#endif

// One trial, in a forked child: `engine` (configured, not started) starts and sings a multiphone note on
// one thread; another makes `call` (an initialise after a terminate that this thread makes) and is
// cancelled `delay` after it began it. Then the library initialises again and a new engine sings.
int RunCancelledCallTrial(Session& session, IEngine* engine, const MultiphoneRequest& request, GlobalCall call,
                          std::chrono::microseconds delay, const std::vector<int16_t>& reference) {
  if (engine->Start() != 0) return kSingerNotStarted;
  std::atomic<bool> stop{false};
  std::atomic<int32_t> frames{0};
  // Once the library has terminated the engine's calls are refused, but they go on meeting the other
  // thread's call at the gate.
  std::thread singer([engine, &request, &stop, &frames] {
    std::vector<int16_t> block(kHop);
    PcmBuffer out{kHop, block.data()};
    tkz::test::NrpnEncoder nrpn;
    AddNote(nrpn, request);
    for (int32_t frame = 0; !stop.load(); frame = ++frames) {
      engine->Render(frame == 0 ? nrpn.List() : MidiEventList{0, nullptr}, &out);
    }
  });
  while (frames.load() < kFramesBeforeCall) std::this_thread::yield();
  CancelledCall cancelled{&session, call};
  pthread_t thread;
  bool made = call == GlobalCall::kInitialize ? GLN_TKZ_TerminateManager(session.Manager()) == 0 : true;
  made = made && pthread_create(&thread, nullptr, &CallThenAwaitCancellation, &cancelled) == 0;
  void* ended = nullptr;
  if (made) {
    while (cancelled.startedNs.load() < 0) std::this_thread::yield();
    // A busy wait: a sleep would overshoot the shortest delays.
    const int64_t cancelAt = cancelled.startedNs.load() + std::chrono::nanoseconds(delay).count();
    while (SteadyNs() < cancelAt) {
    }
    pthread_cancel(thread);
    pthread_join(thread, &ended);
  }
  stop = true;
  singer.join();
  if (!made) return kNoThread;
  // The first fault is told, but the library is used on after it as a host would (where it aborts or
  // hangs a call, the child does).
  int outcome = kTrialPassed;
  const auto check = [&outcome](bool held, int fault) {
    if (!held && outcome == kTrialPassed) outcome = fault;
    return held;
  };
  check(cancelled.result.load() == 0, kCallUnfinished);
  check(ended == PTHREAD_CANCELED, kNotEndedCancelled);
  if (check(session.InitializeAgain() == 0, kNotInitialisedAgain)) {
    check(engine->Release() == 0, kSingerNotReleased);
    check(SingHeldNote(session.Manager()) == reference, kSangOtherwise);
  }
  return outcome;
}

TEST_F(EngineMultiphoneWorker, AHostThreadCancelledInATerminateOrInitialiseEndsTheCallFirstAndTheLibraryGoesOn) {
  // One thread sings a multiphone note (its engine's worker running); another terminates the library,
  // or initialises it again after a terminate, and the host cancels that thread 0 to 3 ms after it began
  // the call: at whatever cancellation point the call has reached (a wait at the gate, the worker's
  // join, a file's close), or after it returned. The call runs to its end and returns 0, and the
  // cancellation acts after it; the singing thread's calls return; the library initialises again and a
  // new engine sings exactly as the reference engine did. Each trial runs in a child of its own, as in a
  // host's process of its own, and one still running after a bound far beyond what it needs counts as
  // hung; the children are forked from this thread alone (the terminate below stopped the worker).
  Session session(folder.path);
  ASSERT_TRUE(session.Initialised());
  const std::vector<int16_t> reference = SingHeldNote(session.Manager());
  ASSERT_EQ(reference.size(), static_cast<size_t>(kHeldNoteFrames * kHop));
  ASSERT_GT(Rms(reference, 0, static_cast<int64_t>(reference.size())), 100.0);
  ASSERT_EQ(GLN_TKZ_TerminateManager(session.Manager()), 0);
  ASSERT_EQ(session.InitializeAgain(), 0);
  IEngine* engine = session.Manager()->CreateEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Configure(EngineConfig{44100, kHop, "testvoice", 0, 0, 1, 0}), 0);
  const MultiphoneRequest request{soft.attack, 50, 50, true, soft.release};
  for (const GlobalCall call : {GlobalCall::kTerminate, GlobalCall::kInitialize}) {
    for (int trial = 0; trial < kCancelledCallTrials; ++trial) {
      const std::chrono::microseconds delay(trial * 3000 / (kCancelledCallTrials - 1));
      SCOPED_TRACE(std::string(call == GlobalCall::kTerminate ? "terminate" : "initialise") + ", cancelled after " +
                   std::to_string(delay.count()) + " us");
      std::fflush(nullptr);
      const pid_t child = fork();
      if (child == 0) std::_Exit(RunCancelledCallTrial(session, engine, request, call, delay, reference));
      ASSERT_GT(child, 0);
      EXPECT_TRUE(tkz::test::ChildExitsCleanly(child, std::chrono::seconds(60)));
    }
  }
  EXPECT_EQ(engine->Release(), 0);
}

}  // namespace
}  // namespace TKZ5
