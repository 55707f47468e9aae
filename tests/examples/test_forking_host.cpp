// A host that forks while its threads use the library: every child may exit at once, whatever the
// parent's threads were doing at the fork. The library is loaded afresh by name, as a plug-in host loads
// it, so that the forks come while the first engines start (the tables built on first use, the
// transforms planned, the worker started); three threads create, sing (a score with a recorded attack,
// so that the worker loads its samples) and release engines, while the main thread forks at irregular
// intervals and each child calls exit(0).

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_catalogue.h"
#include "loaded_exports.h"
#include "performance.h"
#include "platform/random.h"
#include "score_text.h"
#include "support/forked_child.h"
#include "tkz/tkz.h"

namespace tkz::test {
namespace {

constexpr int kForks = 200;
constexpr int kSingingThreads = 3;

// What one singing thread did: engines sung to their end, and the first failure.
struct Singer {
  int engines = 0;
  std::string failure;
};

// Engines one after another, each created, sung to the score's end and released, until `forking` ends
// (at least one). `ready` counts the threads about to start their first engine.
void SingEngines(TKZ5::IManager* manager, const tkz_sing::HostCatalogue& catalogue, std::atomic<int>& ready,
                 const std::atomic<bool>& forking, Singer& singer) {
  std::vector<tkz_sing::ScoreNote> notes = tkz_sing::ParseScoreText("A3 100 400 k a\n").notes;
  notes[0].multiphone = true;
  int16_t block[tkz_sing::kMaxFrameSamples];
  ++ready;
  do {
    TKZ5::IEngine* engine = manager->CreateEngine();
    if (engine == nullptr) {
      singer.failure = "no engine";
      return;
    }
    tkz_sing::Performance performance(engine, notes, {tkz_sing::SingMode::kSequenced, 44100},
                                      catalogue.Multiphone());
    std::string failure;
    if (performance.Begin(&failure) != 0) singer.failure = "begin: " + failure;
    while (singer.failure.empty() && !performance.Done()) {
      if (performance.RenderNext(block, nullptr) < 0) singer.failure = "render refused";
    }
    if (engine->Release() != 0 && singer.failure.empty()) singer.failure = "release refused";
    if (!singer.failure.empty()) return;
    ++singer.engines;
  } while (forking.load());
}

TEST(ForkingHost, EveryChildExitsWhileThreadsStartSingAndReleaseEngines) {
  if (!kForkSafeAllocator) GTEST_SKIP() << kForkUnsafeAllocator;
  // A library nobody has loaded yet in this process: its first engines start during the forks.
  if (void* loaded = dlopen(TKZ_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(loaded);
    FAIL() << "the library is already loaded";
  }
  void* library = dlopen(TKZ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  tkz_sing::LoadedExports exports;
  ASSERT_TRUE(exports.Find(library));
  {
    tkz_sing::HostCatalogue catalogue(TKZ_TEST_VOICES_DIR);
    TKZ5::IManager* manager = exports.create();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(exports.initialize(manager, &catalogue), 0);
    ASSERT_TRUE(catalogue.Multiphone().Available()) << catalogue.MultiphoneMissing();

    std::atomic<int> ready{0};
    std::atomic<bool> forking{true};
    Singer singers[kSingingThreads];
    std::vector<std::thread> threads;
    for (Singer& singer : singers) {
      threads.emplace_back(SingEngines, manager, std::cref(catalogue), std::ref(ready), std::cref(forking),
                           std::ref(singer));
    }
    while (ready.load() < kSingingThreads) std::this_thread::yield();
    // Every 5 to 21 ms, from the moment the threads start their first engines.
    platform::RandomSequence intervals(20240611);
    std::vector<pid_t> children;
    for (int fork = 0; fork < kForks; ++fork) {
      std::fflush(nullptr);
      const pid_t child = ::fork();
      if (child == 0) std::exit(0);
      if (child < 0) {
        ADD_FAILURE() << "no child could be made";
        break;
      }
      children.push_back(child);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + intervals.Next() % 17));
    }
    forking = false;
    for (std::thread& thread : threads) thread.join();
    // A minute for them all: a child that hangs is killed once it is past.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int hung = 0;
    for (const pid_t child : children) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      const testing::AssertionResult exited = ChildExitsCleanly(child, std::max(left, std::chrono::seconds(1)));
      if (!exited) ++hung;
      EXPECT_TRUE(exited);
    }
    EXPECT_EQ(hung, 0) << "of " << children.size() << " children";
    for (const Singer& singer : singers) {
      EXPECT_EQ(singer.failure, "");
      EXPECT_GT(singer.engines, 0);
    }
    EXPECT_EQ(exports.terminate(manager), 0);
    exports.destroy(manager);
  }
  EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
}  // namespace tkz::test
