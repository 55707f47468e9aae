#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tkz::platform {

// Buffers for four-wide float arithmetic must start on a 16-byte boundary. The helpers hand out
// blocks aligned to kBufferAlignment (64 bytes), which satisfies that and is also the alignment FFTW
// wants for its vector code, so transform buffers made here always take FFTW's fastest plans.
inline constexpr std::size_t kBufferAlignment = 64;

// malloc/free style: returns null when memory is exhausted; a request of 0 bytes still returns a
// distinct pointer that must be freed. The block is not cleared.
void* AlignedAlloc16(std::size_t byteCount);
// Like AlignedAlloc16 for count elements of elementSize bytes, cleared to zero; null on exhaustion
// or when count x elementSize overflows. Large blocks are mapped pages the system clears lazily, so a
// big zeroed buffer costs nothing until it is written.
void* AlignedCalloc16(std::size_t count, std::size_t elementSize);
// Like AlignedCalloc16, for storage of which a user writes only a part: blocks from 16 KB on are mapped
// pages, so the pages never written cost nothing.
void* AlignedZeroPages(std::size_t count, std::size_t elementSize);
// Like AlignedCalloc16, for storage a real-time path writes later and must not fault in then: every page
// is present when it is returned (a large block is mapped and filled by the system in one step, without
// a fault per page and a second pass of zeros).
void* AlignedPresentZeroes(std::size_t count, std::size_t elementSize);
// Makes the pages under bytes [begin, begin + byteCount) present and writable in one system call, so that
// first writes to a large new buffer (a vector just reserved, a table about to be filled) do not take a
// fault per page, which costs far more. The contents are left as they are, and so are pages already
// present; the range may start and end inside a page. Where the system cannot, nothing happens (the
// pages then come one fault at a time as before).
void PrefaultPages(const void* begin, std::size_t byteCount);
// Reserves room for `count` elements in a vector about to be filled, its pages made present at once.
template <typename Vector>
void ReservePresent(Vector& vector, std::size_t count) {
  vector.reserve(count);
  PrefaultPages(vector.data(), count * sizeof(typename Vector::value_type));
}
// Releases what AlignedAlloc16, AlignedCalloc16, AlignedZeroPages or AlignedPresentZeroes returned; null
// is ignored.
void AlignedFree(void* block);

// Mapped zeroed blocks kept for reuse instead of being handed back to the system. Giving a mapping
// back frees every page written in it and makes each processor that ran the process drop its cached
// view of it, which for a renderer's buffers takes tens of milliseconds; a block kept here costs
// nothing to free and, taken again, is cleared only on the pages written in it. The cache is used
// only inside a ZeroedBlockCacheScope on the thread that opened it: blocks of AlignedCalloc16 and
// AlignedZeroPages that are mapped and freed there are kept (up to the cache's room; beyond it they
// are unmapped as usual), and requests of a kept block's exact size take it back. One owner (an
// engine) uses a cache from one thread at a time. Under AddressSanitizer no block is mapped, so the
// cache stays empty.
//
//   ZeroedBlockCache cache(512);
//   { ZeroedBlockCacheScope scope(&cache); ... build and tear down renderers ... }
//   cache.Clear();   // the kept blocks back to the system
//
// A block taken back is zero whatever the system did with its pages meanwhile: the pages the system
// reports present are read and cleared where written; those it reports absent (never given, or moved
// out to swap under memory pressure, where they would come back with their old contents) are handed
// back to it, which makes them read as zeros again.
//
// No engine opens a scope any more (renderers are built and torn down on the worker thread, where the
// unmapping costs no render call anything); the cache stays for a host of the renderers that builds and
// tears them down on its own render thread, at the cost of one thread-local read per mapped block.
class ZeroedBlockCache {
 public:
  // Which pages of `bytes` bytes from the page-aligned `start` the system holds in memory: one byte
  // per page in `present`, bit 0 set for a page held; false when the system cannot tell. By default the
  // system's own answer; a test gives one of its own to play pages the system has moved out.
  using PageResidency = bool (*)(const void* start, std::size_t bytes, unsigned char* present);

  // Room for `mostBlocks` blocks, reserved now so that keeping a block never allocates.
  explicit ZeroedBlockCache(std::size_t mostBlocks, PageResidency residency = nullptr);
  ~ZeroedBlockCache();
  ZeroedBlockCache(const ZeroedBlockCache&) = delete;
  ZeroedBlockCache& operator=(const ZeroedBlockCache&) = delete;
  // Hands every kept block back to the system.
  void Clear();
  std::size_t Count() const { return count_; }

  // For the allocation helpers: keeps the mapping of `length` bytes at raw (false when full), and takes
  // a kept mapping of exactly `length` bytes, its written pages cleared (null when there is none).
  bool Keep(void* raw, std::size_t length);
  void* Take(std::size_t length);

 private:
  struct Mapping {
    void* raw;
    std::size_t length;
  };
  std::unique_ptr<Mapping[]> mappings_;
  std::size_t room_ = 0;
  std::size_t count_ = 0;
  PageResidency residency_;
};

// Makes `cache` the calling thread's cache until the scope ends (the previous one is restored then).
class ZeroedBlockCacheScope {
 public:
  explicit ZeroedBlockCacheScope(ZeroedBlockCache* cache);
  ~ZeroedBlockCacheScope();
  ZeroedBlockCacheScope(const ZeroedBlockCacheScope&) = delete;
  ZeroedBlockCacheScope& operator=(const ZeroedBlockCacheScope&) = delete;

 private:
  ZeroedBlockCache* previous_;
};

struct AlignedDeleter {
  void operator()(void* block) const noexcept { AlignedFree(block); }
};

// Owning pointer to an aligned array of trivially copyable values (floats, ints, complex pairs).
template <typename T>
using AlignedArray = std::unique_ptr<T[], AlignedDeleter>;

// An allocator for vectors whose storage comes zeroed from AlignedZeroPages, so that a value-initialised
// element need not be written: a large vector made with a size, or grown by resize, costs memory only
// where it is written. Elements constructed from a value are written as usual. For numbers, and records
// of numbers whose members all start at zero (value-initialised, every byte is zero); for vectors that
// never shrink (a resize after a shrink would leave the values once written past the smaller size).
//
//   std::vector<float, tkz::platform::ZeroedAllocator<float>> spectrum(131074);   // zeros, untouched
template <typename T>
struct ZeroedAllocator {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "only plain values can be left as the zeroed storage holds them");
  using value_type = T;
  ZeroedAllocator() noexcept = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    void* block = AlignedZeroPages(count, sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { AlignedFree(block); }
  // Value-initialisation: the storage already holds zero.
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const ZeroedAllocator<U>&) const noexcept { return true; }
};

// An aligned array over a zeroed block from AlignedCalloc16 or AlignedZeroPages; throws std::bad_alloc
// for a null block.
template <typename T>
AlignedArray<T> AdoptZeroedBlock(void* block) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "aligned arrays hold plain values only");
  if (block == nullptr) throw std::bad_alloc();
  return AlignedArray<T>(static_cast<T*>(block));
}

// Aligned array of count values, all zero; throws std::bad_alloc when memory is exhausted.
template <typename T>
AlignedArray<T> MakeAlignedArray(std::size_t count) {
  return AdoptZeroedBlock<T>(AlignedCalloc16(count, sizeof(T)));
}

// The same from AlignedZeroPages: pages never written cost nothing.
template <typename T>
AlignedArray<T> MakeZeroPageArray(std::size_t count) {
  return AdoptZeroedBlock<T>(AlignedZeroPages(count, sizeof(T)));
}

}  // namespace tkz::platform
