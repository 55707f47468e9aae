#pragma once

// Heap allocations per benchmark iteration (counter "allocs"). Include this header in exactly one
// source file of a benchmark program: it replaces the process's allocation entry points with ones
// that count each call and hand on to glibc's allocator. The aligned entry points count as well,
// since the engine's SIMD buffers come from posix_memalign, and so do anonymous mappings: large zeroed
// buffers are mapped directly (platform/aligned.cpp).

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

namespace tkz_bench {
inline std::atomic<long> allocationCount{0};
inline void CountAllocation() { allocationCount.fetch_add(1, std::memory_order_relaxed); }
}  // namespace tkz_bench

extern "C" void* malloc(size_t size) noexcept {
  tkz_bench::CountAllocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) noexcept {
  tkz_bench::CountAllocation();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) noexcept {
  tkz_bench::CountAllocation();
  return __libc_realloc(block, size);
}
extern "C" int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  // The alignment must be a power of two and a multiple of the pointer size.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  tkz_bench::CountAllocation();
  void* allocated = __libc_memalign(alignment, size);
  if (allocated == nullptr) return ENOMEM;
  *block = allocated;
  return 0;
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) noexcept {
  tkz_bench::CountAllocation();
  return __libc_memalign(alignment, size);
}

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  if ((flags & MAP_ANONYMOUS) != 0) tkz_bench::CountAllocation();
  const long result = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (result < 0 && result > -4096) return MAP_FAILED;  // syscall() has set errno
  return reinterpret_cast<void*>(result);
}

namespace tkz_bench {

// Sets the counter "allocs" of a benchmark to the allocations per iteration made between its
// construction and its destruction.
struct AllocationCounter {
  explicit AllocationCounter(benchmark::State& state) : state(state), start(allocationCount.load()) {}
  ~AllocationCounter() {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount.load() - start),
                                                  benchmark::Counter::kAvgIterations);
  }
  benchmark::State& state;
  long start;
};

}  // namespace tkz_bench
