// Engines on several threads: a rendering engine does not wait for the engine mutex once its note is
// under way (so no other engine's voice load or planning holds it up), and the global terminate waits
// for the render calls under way instead of freeing the voices they read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/engine_globals.h"
#include "platform/engine_mutex.h"
#include "started_test_engine.h"
#include "support/nrpn_encoder.h"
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
  std::atomic<bool> rendered{false};
  std::atomic<bool> renderedOk{false};
  std::atomic<bool> giveUp{false};
  std::thread holder([&] {
    const tkz::platform::HANDLE mutex = EngineMutex();
    const uint32_t wait = tkz::platform::WaitForSingleObject(mutex, tkz::platform::INFINITE);
    held.store(true);
    while (!rendered.load() && !giveUp.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (wait == tkz::platform::WAIT_OBJECT_0) tkz::platform::ReleaseMutex(mutex);
  });
  while (!held.load()) std::this_thread::yield();
  std::thread renderer([&] {
    renderedOk.store(RenderFrames(started.engine, 200));
    rendered.store(true);
  });
  // A render that waits for the mutex would wait as long as the holder keeps it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!rendered.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool finishedWhileHeld = rendered.load();
  giveUp.store(true);
  holder.join();
  renderer.join();
  EXPECT_TRUE(finishedWhileHeld) << "the render calls waited for the engine mutex";
  EXPECT_TRUE(renderedOk.load());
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

}  // namespace
}  // namespace TKZ5
