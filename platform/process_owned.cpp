#include "platform/process_owned.h"

#include <atomic>

namespace tkz::platform {

namespace {

// The steps joined since the library loaded, the last first. Constant-initialised, so that a step may
// join it before the library's load has run its own initialisation; its teardown is registered with the
// C library then, on the loading thread, before any engine or thread of the library exists.
struct UnloadList {
  std::atomic<UnloadStep*> steps{nullptr};
  // A step's action may make an object of its own, which joins the list meanwhile: it runs too.
  ~UnloadList() {
    while (UnloadStep* step = steps.exchange(nullptr, std::memory_order_acquire)) {
      while (step != nullptr) {
        UnloadStep* const next = step->next;
        step->action(step->context);
        step = next;
      }
    }
  }
};
constinit UnloadList g_unload;

}  // namespace

void AtUnload(UnloadStep& step) {
  step.next = g_unload.steps.load(std::memory_order_relaxed);
  while (!g_unload.steps.compare_exchange_weak(step.next, &step, std::memory_order_release,
                                               std::memory_order_relaxed)) {
  }
}

}  // namespace tkz::platform
