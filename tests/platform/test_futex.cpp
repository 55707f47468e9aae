#include "platform/futex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tkz::platform {
namespace {

TEST(Futex, AWaitEndsAtItsDeadlineOrAtOnceWhenTheWordMoved) {
  std::atomic<uint32_t> word{7};
  const auto start = std::chrono::steady_clock::now();
  const timespec deadline = DeadlineIn(30);
  EXPECT_FALSE(FutexWait(word, 7, &deadline));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  const timespec later = DeadlineIn(60000);
  EXPECT_TRUE(FutexWait(word, 8, &later)) << "the word holds another value: no sleep";
  const timespec passed = DeadlineIn(0);
  EXPECT_FALSE(FutexWait(word, 7, &passed));
}

TEST(Futex, AWakeEndsASleep) {
  std::atomic<uint32_t> word{0};
  std::thread sleeper([&word] {
    while (word.load() == 0) FutexWait(word, 0);
  });
  word.store(1);
  FutexWake(word, 1);
  sleeper.join();
}

TEST(WakeSignal, NoWakeIsLostBetweenALookAndASleep) {
  // Two threads hand a turn back and forth many times, each sleeping until the other has moved it: a wake
  // made between a sleeper's look at the turn and its sleep, if it were lost, would leave both asleep.
  // A watchdog gives up after a bound far beyond the run's time and lets both go, failing the test.
  constexpr int kRounds = 20000;
  std::mutex lock;
  WakeSignal signal;
  int turn = 0;  // even: the first thread's move, odd: the second's
  std::atomic<bool> givenUp{false};
  const auto play = [&](int parity) {
    for (int round = 0; round < kRounds; ++round) {
      std::unique_lock guard(lock);
      signal.Wait(guard, [&] { return turn % 2 == parity || givenUp.load(); });
      if (givenUp.load()) return;
      ++turn;
      guard.unlock();
      signal.WakeAll();
    }
  };
  std::thread second(play, 1);
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      {
        const std::lock_guard guard(lock);
        if (turn == 2 * kRounds) return;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    givenUp.store(true);
    for (int i = 0; i < 100; ++i) signal.WakeAll();
  });
  play(0);
  second.join();
  watchdog.join();
  EXPECT_FALSE(givenUp.load());
  EXPECT_EQ(turn, 2 * kRounds);
}

}  // namespace
}  // namespace tkz::platform
