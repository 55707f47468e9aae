#pragma once

// Whether a call returns while something it must not wait for is held: the call runs on a thread of
// its own, the caller waits for it up to a bound far above what it takes, then lets go of what is held
// and joins. A call that waited for the holder would return only after the bound, so the answer never
// rests on how fast the machine is.
//
//   std::atomic<bool> letGo{false};
//   std::thread holder([&] { /* take the lock */ while (!letGo) ...; });
//   EXPECT_TRUE(ReturnsWhileHeld([&] { Call(); }, [&] { letGo = true; }, std::chrono::seconds(5)));
//   holder.join();
//
// Guarantees: `letGo` runs once, whatever the answer, and the call's thread is joined before the
// function returns.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tkz::test {

inline bool ReturnsWhileHeld(const std::function<void()>& call, const std::function<void()>& letGo,
                             std::chrono::milliseconds bound) {
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    call();
    returned.store(true);
  });
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (!returned.load() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool returnedWhileHeld = returned.load();
  letGo();
  caller.join();
  return returnedWhileHeld;
}

}  // namespace tkz::test
