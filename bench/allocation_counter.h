#pragma once

// Heap allocations per benchmark iteration (counter "allocs"). Include this header in exactly one
// source file of a benchmark program: it replaces the process's allocation entry points with ones
// that count each call and hand on to glibc's allocator: malloc, calloc, realloc, posix_memalign,
// memalign, aligned_alloc, valloc and pvalloc (libraries allocate through any of them: FFTW's own
// buffers come from memalign), operator new and new[] in all their forms (libstdc++ takes them from
// malloc and aligned_alloc, so each counts once), and anonymous mappings: large zeroed buffers are
// mapped directly (platform/aligned.cpp). The program exports them (bench/allocation_symbols.list), so
// that shared libraries call them too. CountingWorks() checks, once, that every entry point is really
// counted in this program (a static link, an entry point not exported, or a library that binds its
// allocator directly would escape the count), so that a count of 0 means none, and that the render
// path's count takes in other threads but not the library's worker. The same entry points keep the
// bytes allocated and not yet freed (LiveBytes) and their highest value since the last ResetPeakBytes (PeakBytes):
// blocks of the heap by their usable size, anonymous mappings by their length.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <pthread.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/worker_thread.h"

// The entry points are compiled with default visibility (the project's default is hidden, which would
// keep them out of the program's exported symbols whatever the link asks).
#define TKZ_BENCH_EXPORTED __attribute__((visibility("default")))

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);
extern "C" void __libc_free(void* block);

namespace tkz_bench {
inline std::atomic<long> allocationCount{0};
// The allocations of the library's worker thread (platform/worker_thread.h), which allocates for the
// engines off the render path; told by the name it gives itself before it allocates anything.
inline std::atomic<long> workerAllocationCount{0};
inline thread_local signed char onWorkerThread = -1;  // -1: not yet asked
inline bool OnWorkerThread() {
  if (onWorkerThread < 0) {
    char name[16] = {};
    onWorkerThread = prctl(PR_GET_NAME, name) == 0 && std::strcmp(name, tkz::platform::kWorkerThreadName) == 0 ? 1 : 0;
  }
  return onWorkerThread == 1;
}
// The allocations of every thread but the worker: the render threads' (and any other the program runs).
// Counted on their own, not as the total less the worker's: a render call that ends between the two
// steps of a worker's count would otherwise be charged with the worker's allocation.
inline std::atomic<long> renderPathCount{0};
inline void CountAllocation() {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (OnWorkerThread()) {
    workerAllocationCount.fetch_add(1, std::memory_order_relaxed);
  } else {
    renderPathCount.fetch_add(1, std::memory_order_relaxed);
  }
}
inline long RenderPathCount() { return renderPathCount.load(std::memory_order_relaxed); }

inline std::atomic<long long> liveBytes{0};
inline std::atomic<long long> peakBytes{0};
inline void AddBytes(long long bytes) {
  const long long now = liveBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  long long peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
inline void* Counted(void* block) {
  if (block != nullptr) AddBytes(static_cast<long long>(malloc_usable_size(block)));
  return block;
}
inline long long LiveBytes() { return liveBytes.load(std::memory_order_relaxed); }
inline long long PeakBytes() { return peakBytes.load(std::memory_order_relaxed); }
inline void ResetPeakBytes() { peakBytes.store(LiveBytes(), std::memory_order_relaxed); }

// The anonymous mappings made through mmap, so that munmap takes back only what was counted (a small
// table under a spin lock: the library maps only its large zeroed buffers).
struct Mappings {
  static constexpr int kSlots = 4096;
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  void* address[kSlots] = {};
  size_t length[kSlots] = {};
  void Lock() {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  void Unlock() { busy.clear(std::memory_order_release); }
};
inline Mappings mappings;
inline void RecordMapping(void* address, size_t length) {
  mappings.Lock();
  for (int i = 0; i < Mappings::kSlots; ++i) {
    if (mappings.address[i] == nullptr) {
      mappings.address[i] = address;
      mappings.length[i] = length;
      AddBytes(static_cast<long long>(length));
      break;
    }
  }
  mappings.Unlock();
}
inline void ForgetMapping(void* address) {
  mappings.Lock();
  for (int i = 0; i < Mappings::kSlots; ++i) {
    if (mappings.address[i] == address) {
      AddBytes(-static_cast<long long>(mappings.length[i]));
      mappings.address[i] = nullptr;
      break;
    }
  }
  mappings.Unlock();
}
}  // namespace tkz_bench

extern "C" TKZ_BENCH_EXPORTED void* malloc(size_t size) noexcept {
  tkz_bench::CountAllocation();
  return tkz_bench::Counted(__libc_malloc(size));
}
extern "C" TKZ_BENCH_EXPORTED void* calloc(size_t count, size_t size) noexcept {
  tkz_bench::CountAllocation();
  return tkz_bench::Counted(__libc_calloc(count, size));
}
extern "C" TKZ_BENCH_EXPORTED void* realloc(void* block, size_t size) noexcept {
  tkz_bench::CountAllocation();
  const long long before = block != nullptr ? static_cast<long long>(malloc_usable_size(block)) : 0;
  void* moved = __libc_realloc(block, size);
  // A failed realloc leaves the block as it was (a realloc to 0 bytes frees it).
  if (moved != nullptr || size == 0) tkz_bench::AddBytes(-before);
  return moved != nullptr || size == 0 ? tkz_bench::Counted(moved) : nullptr;
}
extern "C" TKZ_BENCH_EXPORTED void free(void* block) noexcept {
  if (block != nullptr) tkz_bench::AddBytes(-static_cast<long long>(malloc_usable_size(block)));
  __libc_free(block);
}
extern "C" TKZ_BENCH_EXPORTED int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  // The alignment must be a power of two and a multiple of the pointer size.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  tkz_bench::CountAllocation();
  void* allocated = tkz_bench::Counted(__libc_memalign(alignment, size));
  if (allocated == nullptr) return ENOMEM;
  *block = allocated;
  return 0;
}
extern "C" TKZ_BENCH_EXPORTED void* aligned_alloc(size_t alignment, size_t size) noexcept {
  tkz_bench::CountAllocation();
  return tkz_bench::Counted(__libc_memalign(alignment, size));
}
extern "C" TKZ_BENCH_EXPORTED void* memalign(size_t alignment, size_t size) noexcept {
  tkz_bench::CountAllocation();
  return tkz_bench::Counted(__libc_memalign(alignment, size));
}
extern "C" TKZ_BENCH_EXPORTED void* valloc(size_t size) noexcept {
  tkz_bench::CountAllocation();
  return tkz_bench::Counted(__libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size));
}
extern "C" TKZ_BENCH_EXPORTED void* pvalloc(size_t size) noexcept {
  tkz_bench::CountAllocation();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A whole number of pages (a request of 0 takes one); a request that cannot be rounded fails.
  if (size > SIZE_MAX - page) {
    errno = ENOMEM;
    return nullptr;
  }
  return tkz_bench::Counted(__libc_memalign(page, size == 0 ? page : (size + page - 1) / page * page));
}

extern "C" TKZ_BENCH_EXPORTED void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  if ((flags & MAP_ANONYMOUS) != 0) tkz_bench::CountAllocation();
  const long result = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (result < 0 && result > -4096) return MAP_FAILED;  // syscall() has set errno
  if ((flags & MAP_ANONYMOUS) != 0) tkz_bench::RecordMapping(reinterpret_cast<void*>(result), length);
  return reinterpret_cast<void*>(result);
}
extern "C" TKZ_BENCH_EXPORTED int munmap(void* address, size_t length) noexcept {
  tkz_bench::ForgetMapping(address);
  return static_cast<int>(syscall(SYS_munmap, address, length));
}

namespace tkz_bench {

// True when every allocation entry point of this program is counted: each is the one the dynamic
// linker gives shared libraries, and each is called once and must raise the count by exactly one (the
// results are freed at once). Checked on the first call.
inline bool CountingWorks() {
  static const bool works = [] {
    // What a shared library that calls the entry point by name reaches.
    auto exported = [](const char* name, void* ours) { return dlsym(RTLD_DEFAULT, name) == ours; };
    if (!exported("malloc", reinterpret_cast<void*>(&malloc)) || !exported("calloc", reinterpret_cast<void*>(&calloc)) ||
        !exported("realloc", reinterpret_cast<void*>(&realloc)) || !exported("free", reinterpret_cast<void*>(&free)) ||
        !exported("posix_memalign", reinterpret_cast<void*>(&posix_memalign)) ||
        !exported("aligned_alloc", reinterpret_cast<void*>(&aligned_alloc)) ||
        !exported("memalign", reinterpret_cast<void*>(&memalign)) || !exported("valloc", reinterpret_cast<void*>(&valloc)) ||
        !exported("pvalloc", reinterpret_cast<void*>(&pvalloc)) || !exported("mmap", reinterpret_cast<void*>(&mmap)) ||
        !exported("munmap", reinterpret_cast<void*>(&munmap))) {
      return false;
    }
    // Through volatile pointers, so that the compiler cannot drop a pair it sees allocate and free.
    void* (*volatile mallocCall)(size_t) = malloc;
    void* (*volatile callocCall)(size_t, size_t) = calloc;
    void* (*volatile reallocCall)(void*, size_t) = realloc;
    int (*volatile posixMemalignCall)(void**, size_t, size_t) = posix_memalign;
    void* (*volatile memalignCall)(size_t, size_t) = memalign;
    void* (*volatile alignedAllocCall)(size_t, size_t) = aligned_alloc;
    void* (*volatile vallocCall)(size_t) = valloc;
    void* (*volatile pvallocCall)(size_t) = pvalloc;
    bool each = true;
    auto once = [&each](auto&& allocate) {
      const long before = allocationCount.load();
      const long renderPath = RenderPathCount();
      allocate();
      each = each && allocationCount.load() == before + 1 && RenderPathCount() == renderPath + 1;
    };
    once([&] { free(mallocCall(24)); });
    once([&] { free(callocCall(3, 8)); });
    once([&] { free(reallocCall(nullptr, 24)); });
    once([&] {
      void* block = nullptr;
      if (posixMemalignCall(&block, 64, 24) == 0) free(block);
    });
    once([&] { free(memalignCall(64, 24)); });
    once([&] { free(alignedAllocCall(64, 64)); });
    once([&] { free(vallocCall(24)); });
    once([&] { free(pvallocCall(24)); });
    // Kept in volatile pointers: a new whose result is not used may be left out altogether.
    once([] {
      int* volatile single = new int(1);
      delete single;
    });
    once([] {
      int* volatile array = new int[3];
      delete[] array;
    });
    once([] {
      struct alignas(64) Wide {
        float values[16];
      };
      Wide* volatile wide = new Wide;
      delete wide;
    });
    // Another thread's allocation counts on the render path; one on the library's worker does not.
    auto onThread = [](const char* name) {
      long counted = -1;
      std::thread thread([name, &counted] {
        if (name != nullptr) pthread_setname_np(pthread_self(), name);
        void* (*volatile call)(size_t) = malloc;
        const long before = RenderPathCount();
        free(call(24));
        counted = RenderPathCount() - before;
      });
      thread.join();
      return counted;
    };
    each = each && onThread(nullptr) == 1 && onThread(tkz::platform::kWorkerThreadName) == 0;
    return each;
  }();
  return works;
}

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

// The same for calls on the render path after Start, where the engine must not allocate at all: a run
// in which the render thread (the benchmark's thread) allocated anything is marked as failed with the
// count ("ERROR OCCURRED" in the output, and in the JSON), and so is a program whose counting does not
// work. The counter "allocs" counts every thread but the library's worker (the benchmark's own and any
// it runs the render path on): what the worker allocates for the engines happens off the render path.
struct RenderPathAllocations {
  explicit RenderPathAllocations(benchmark::State& state) : state(Checked(state)), start(RenderPathCount()) {}
  // The state, once the counting is known to work (its check allocates, before the count starts).
  static benchmark::State& Checked(benchmark::State& state) {
    if (!CountingWorks()) state.SkipWithError("allocations are not counted in this program");
    return state;
  }
  ~RenderPathAllocations() {
    const long made = RenderPathCount() - start;
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
    if (made != 0) {
      state.SkipWithError(("allocations on the render path after Start: " + std::to_string(made)).c_str());
    }
  }
  benchmark::State& state;
  long start;
};

}  // namespace tkz_bench
