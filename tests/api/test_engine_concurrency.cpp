// Engines on several threads: a rendering engine does not wait for the engine mutex once its note is
// under way (so no other engine's voice load or planning holds it up), the global terminate waits for
// the render calls under way instead of freeing the voices they read, and no more than that (render
// threads that call back to back do not hold it off).

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/engine_globals.h"
#include "platform/engine_mutex.h"
#include "started_test_engine.h"
#include "support/nrpn_encoder.h"
#include "support/phoneme_entry.h"
#include "support/returns_while_held.h"
#include "tkz/tkz.h"

namespace TKZ5 {
namespace {

// Renders `frames` frames without events; false at the first refused call.
bool RenderFrames(IEngine* engine, int frames) {
  std::vector<int16_t> samples(256);
  PcmBuffer out{256, samples.data()};
  for (int f = 0; f < frames; ++f) {
    out.count = 256;
    if (engine->Render(MidiEventList{0, nullptr}, &out) != 0) return false;
  }
  return true;
}

// A sequenced engine singing one long "a" (8 s), rendered 3.5 s into the note: its planning is done, its
// voice found and its vibrato under way; some 2 s of it are left.
void SingIntoAHeldNote(StartedTestEngine& started) {
  ASSERT_NO_FATAL_FAILURE(started.Start(1));
  tkz::test::NrpnEncoder nrpn;
  nrpn.Note(tkz::test::NoteSpec().Key(57).Ms(8000).Lyric({"a"}));
  std::vector<int16_t> samples(256);
  PcmBuffer out{256, samples.data()};
  ASSERT_EQ(started.engine->Render(nrpn.List(), &out), 0);
  const FrameSlot* slot = nullptr;
  int frames = 1;
  // Into the note (it starts after the message's delay), then some 1.5 s further.
  for (; frames < 6000; ++frames) {
    ASSERT_TRUE(RenderFrames(started.engine, 1));
    slot = started.Instance()->GetTimeline()->FrameSlotAt(frames);
    if (slot != nullptr && slot->event != nullptr && slot->event->candidate.part != nullptr) break;
  }
  ASSERT_LT(frames, 6000) << "the note never started";
  ASSERT_TRUE(RenderFrames(started.engine, 600));
}

TEST(EngineConcurrency, AHeldNoteRendersWhileAnotherThreadHoldsTheEngineMutex) {
  StartedTestEngine started;
  ASSERT_NO_FATAL_FAILURE(SingIntoAHeldNote(started));

  // Another thread takes the engine mutex (as a voice load or a note's planning on another engine
  // would) and keeps it until the renders are done or the wait below gives up.
  std::atomic<bool> held{false};
  std::atomic<bool> letGo{false};
  std::thread holder([&] {
    const tkz::platform::HANDLE mutex = EngineMutex();
    const uint32_t wait = tkz::platform::WaitForSingleObject(mutex, tkz::platform::INFINITE);
    held.store(true);
    while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (wait == tkz::platform::WAIT_OBJECT_0) tkz::platform::ReleaseMutex(mutex);
  });
  while (!held.load()) std::this_thread::yield();
  // A render that waits for the mutex would wait as long as the holder keeps it.
  bool renderedOk = false;
  const bool finishedWhileHeld = tkz::test::ReturnsWhileHeld(
      [&] { renderedOk = RenderFrames(started.engine, 200); }, [&] { letGo.store(true); }, std::chrono::seconds(30));
  holder.join();
  EXPECT_TRUE(finishedWhileHeld) << "the render calls waited for the engine mutex";
  EXPECT_TRUE(renderedOk);
}

TEST(EngineConcurrency, TerminateWaitsForTheRenderCallsUnderWay) {
  StartedTestEngine started;
  ASSERT_NO_FATAL_FAILURE(SingIntoAHeldNote(started));
  std::atomic<int> renders{0};
  std::atomic<int32_t> last{0};
  std::thread renderer([&] {
    std::vector<int16_t> samples(256);
    PcmBuffer out{256, samples.data()};
    int32_t status = 0;
    // Until the terminate refuses the calls (the engine is back to "created", the library uninitialised).
    while (status == 0 && renders.load() < 200000) {
      out.count = 256;
      status = started.engine->Render(MidiEventList{0, nullptr}, &out);
      renders.fetch_add(1);
    }
    last.store(status);
  });
  while (renders.load() < 20) std::this_thread::yield();
  GLN_TKZ_TerminateManager(started.manager);
  renderer.join();
  EXPECT_EQ(last.load(), -1);
  EXPECT_EQ(started.engine->GetState(), 2);
  // Initialised again, so that the fixture can release the engine.
  EXPECT_EQ(GLN_TKZ_InitializeManager(started.manager, &started.catalogue), 0);
}

// Calls on many threads overlap without end; a terminate waits only for the calls under way, not until
// the threads stop calling (they call on until it returns, or for 20 s at most).
TEST(EngineConcurrency, CallsOnManyThreadsDoNotHoldATerminateOff) {
  StartedTestEngine started;
  ASSERT_NO_FATAL_FAILURE(started.Start(1));
  constexpr int kThreads = 6;
  std::atomic<bool> terminated{false};
  std::atomic<int> calls{0};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      while (!terminated.load() && std::chrono::steady_clock::now() < giveUp) {
        started.engine->GetState();
        calls.fetch_add(1);
      }
    });
  }
  while (calls.load() < 1000) std::this_thread::yield();
  GLN_TKZ_TerminateManager(started.manager);
  const bool beforeTheCallersGaveUp = std::chrono::steady_clock::now() < giveUp;
  terminated.store(true);
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(beforeTheCallersGaveUp) << "the terminate waited until the calls stopped";
  EXPECT_EQ(started.engine->GetState(), 2);
  EXPECT_EQ(GLN_TKZ_InitializeManager(started.manager, &started.catalogue), 0);
}

// Pins the calling thread to the first `cores` processors it may run on; false where the system refuses.
bool PinToFirstCores(int cores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &pinned);
    ++taken;
  }
  return pthread_setaffinity_np(pthread_self(), sizeof pinned, &pinned) == 0;
}

// Whether a thread may pin itself so (asked on a thread of its own, which ends with its pinning).
bool ThreadsCanBePinned(int cores) {
  bool pinned = false;
  std::thread([&pinned, cores] { pinned = PinToFirstCores(cores); }).join();
  return pinned;
}

// Render threads that sing without pause, more of them than the cores they share, keep some call
// inside at every moment: a terminate that let new calls in while it waits would wait until they stop
// of themselves (they give up 60 s after it asked). It waits only for the calls under way, each a few
// milliseconds; the calls after it are refused as uninitialised, and an initialise then works again.
TEST(EngineConcurrency, RenderThreadsCallingBackToBackDoNotStarveATerminate) {
  constexpr int kThreads = 8;
  constexpr int kCores = 2;
  // A starved terminate waits until the render threads give up; one that is not waits for the calls
  // under way (milliseconds each) and its own work, far below the bound even on loaded cores.
  constexpr auto kBound = std::chrono::seconds(20);
  constexpr auto kGiveUp = std::chrono::seconds(60);
  if (!ThreadsCanBePinned(kCores)) {
    GTEST_SKIP() << "this system refuses to set a thread's CPU affinity, so the render threads cannot be made "
                    "to outnumber the cores they run on";
  }
  StartedTestEngine started;
  ASSERT_NO_FATAL_FAILURE(started.Start(2));
  std::vector<IEngine*> engines = {started.engine};
  while (engines.size() < kThreads) {
    IEngine* engine = started.manager->CreateEngine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->Configure(EngineConfig{44100, 256, "testvoice", 0, 0, 2, 0}), 0);
    ASSERT_EQ(engine->Start(), 0);
    engines.push_back(engine);
  }
  // Each engine holds a key down on a long "a" (real-time mode: it sings from the first frame on).
  const PhonemeEntry syllable = tkz::test::MakePhonemeEntry({"a"});
  for (IEngine* engine : engines) ASSERT_EQ(engine->SetPhonemeSequence(&syllable, 1, 0, 0), 0);
  tkz::test::NrpnEncoder keyDown;
  keyDown.NoteOn(57);

  using Clock = std::chrono::steady_clock;
  std::atomic<int> calls{0};
  std::atomic<int> pinned{0};
  std::atomic<bool> asked{false};
  std::atomic<bool> terminated{false};
  std::atomic<Clock::rep> askedAt{0};
  std::atomic<int> refusedAfter{0};
  std::atomic<int> acceptedAfter{0};
  std::atomic<int> failedBefore{0};
  std::vector<std::thread> renderers;
  for (IEngine* engine : engines) {
    renderers.emplace_back([&, engine] {
      if (PinToFirstCores(kCores)) pinned.fetch_add(1);
      std::vector<int16_t> samples(256);
      PcmBuffer out{256, samples.data()};
      MidiEventList events = keyDown.List();
      for (int after = 0; after < 5;) {
        const bool afterTerminate = terminated.load();
        out.count = 256;
        const int32_t status = engine->Render(events, &out);
        events = MidiEventList{0, nullptr};
        calls.fetch_add(1);
        if (afterTerminate) {
          ++after;
          (status == -1 ? refusedAfter : acceptedAfter).fetch_add(1);
        } else if (status != 0 && !asked.load()) {
          failedBefore.fetch_add(1);
        }
        if (asked.load() && Clock::now() - Clock::time_point(Clock::duration(askedAt.load())) > kGiveUp) break;
      }
    });
  }
  while (calls.load() < 20 * kThreads) std::this_thread::yield();
  const Clock::time_point begin = Clock::now();
  askedAt.store(begin.time_since_epoch().count());
  asked.store(true);
  GLN_TKZ_TerminateManager(started.manager);
  const Clock::duration took = Clock::now() - begin;
  terminated.store(true);
  for (std::thread& renderer : renderers) renderer.join();
  RecordProperty("terminate_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(pinned.load(), kThreads) << "a render thread could not be pinned, though a first thread could";
  EXPECT_EQ(failedBefore.load(), 0);
  EXPECT_LT(took, kBound) << "the terminate took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(refusedAfter.load(), 5 * kThreads);
  EXPECT_EQ(acceptedAfter.load(), 0);
  // A fresh initialise works, and the engines (back in state 2) sing again once configured.
  ASSERT_EQ(GLN_TKZ_InitializeManager(started.manager, &started.catalogue), 0);
  for (IEngine* engine : engines) EXPECT_EQ(engine->GetState(), 2);
  ASSERT_EQ(engines[1]->Configure(EngineConfig{44100, 256, "testvoice", 0, 0, 1, 0}), 0);
  ASSERT_EQ(engines[1]->Start(), 0);
  EXPECT_TRUE(RenderFrames(engines[1], 3));
}

}  // namespace
}  // namespace TKZ5
