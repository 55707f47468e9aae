#include "platform/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace tkz::platform {

namespace {

// Constant-initialised: a process-wide object made during the library's load, before the handler below
// is registered, still reads 0.
constinit std::atomic<uint32_t> g_generation{0};

void CountFork() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads, before any engine, table or thread of it exists, so that no fork
// can come between an object's making and the handler; the library's unload takes it back.
struct ForkCounter {
  ForkCounter() { pthread_atfork(nullptr, nullptr, &CountFork); }
} g_forkCounter;

}  // namespace

uint32_t ForkGeneration() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace tkz::platform
