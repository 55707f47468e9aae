#include "platform/aligned.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

// gcc and clang name AddressSanitizer builds differently; older clang only answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TKZ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TKZ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(TKZ_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace tkz::platform {

namespace {

// Every block starts kBufferAlignment-aligned with two words just below it: the start of what was
// taken from the system and, for a mapping, its length (0 for a block from malloc or calloc).
constexpr std::size_t kHeaderWords = 2 * sizeof(void*);
constexpr std::size_t kHeaderRoom = kBufferAlignment + kHeaderWords;

// Zeroed blocks of this size and above are mapped directly: the system hands out pages already
// cleared and only when first touched, where a large block from the heap (which reuses freed memory)
// is written over with zeros in full. A renderer's parts hold tens of megabytes of such buffers, most
// of them never used on its render path. Under AddressSanitizer every block comes from calloc and
// the room around it (header, alignment gap, unused tail) is poisoned, so its bounds stay checked.
#if defined(TKZ_ADDRESS_SANITIZER)
constexpr std::size_t kMappedBytes = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kPageMappedBytes = std::numeric_limits<std::size_t>::max();
#else
constexpr std::size_t kMappedBytes = std::size_t{256} << 10;
// Blocks meant to stay mostly unwritten are mapped from a few pages on: the heap's calloc clears a
// reused block in full, which touches every page of it.
constexpr std::size_t kPageMappedBytes = std::size_t{16} << 10;
#endif

// `total` bytes at raw, of which byteCount are handed out.
void* AlignBlock(void* raw, std::size_t byteCount, std::size_t total, std::size_t mappedLength) {
  if (raw == nullptr) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + kHeaderWords;
  const std::uintptr_t aligned = (start + kBufferAlignment - 1) & ~std::uintptr_t{kBufferAlignment - 1};
  void* block = reinterpret_cast<void*>(aligned);
  static_cast<void**>(block)[-1] = raw;
  static_cast<std::size_t*>(block)[-2] = mappedLength;
#if defined(TKZ_ADDRESS_SANITIZER)
  char* first = static_cast<char*>(raw);
  char* end = static_cast<char*>(block) + byteCount;
  ASAN_POISON_MEMORY_REGION(first, static_cast<std::size_t>(static_cast<char*>(block) - first));
  ASAN_POISON_MEMORY_REGION(end, static_cast<std::size_t>(first + total - end));
#else
  (void)byteCount;
  (void)total;
#endif
  return block;
}

// The calling thread's block cache (see ZeroedBlockCacheScope), null outside a scope.
thread_local ZeroedBlockCache* t_blockCache = nullptr;

std::size_t PageBytes() {
  static const std::size_t bytes = [] {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return bytes;
}

bool PageIsZero(const unsigned char* page, std::size_t bytes) {
  // Words at a time; a written page usually differs early.
  const std::size_t words = bytes / sizeof(std::uint64_t);
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word;
    std::memcpy(&word, page + i * sizeof word, sizeof word);
    if (word != 0) return false;
  }
  return true;
}

bool SystemResidency(const void* start, std::size_t bytes, unsigned char* present) {
  return mincore(const_cast<void*>(start), bytes, present) == 0;
}

// Clears the bytes of a page that hold anything but zeros (reading it brings it back if it was out).
void ClearIfWritten(unsigned char* page, std::size_t bytes) {
  if (!PageIsZero(page, bytes)) std::memset(page, 0, bytes);
}

// Makes the whole pages [at, at + bytes) of a kept mapping read as zeros without touching them: handed
// back to the system, a private anonymous mapping's pages come fresh and zero at their next touch,
// whether they had never been given, were held or had been moved out to swap. Where the system refuses,
// they are cleared by hand.
void ReleasePages(unsigned char* at, std::size_t bytes) {
  if (madvise(at, bytes, MADV_DONTNEED) == 0) return;
  const std::size_t page = PageBytes();
  for (std::size_t done = 0; done < bytes; done += page) ClearIfWritten(at + done, std::min(page, bytes - done));
}

// Makes a kept mapping zero again at the least cost: pages the system holds are cleared where written
// (so they stay in place, and in the processors' caches), and each run of pages it does not hold is
// handed back in one call. A page not held may still have been written (the system moved it out), so
// it is never merely skipped; pages never given cost nothing either way.
void ClearWrittenPages(void* raw, std::size_t length, ZeroedBlockCache::PageResidency residency) {
  const std::size_t page = PageBytes();
  unsigned char* const start = static_cast<unsigned char*>(raw);
  const std::size_t pages = (length + page - 1) / page;
  constexpr std::size_t kBatch = 256;
  unsigned char present[kBatch];
  std::size_t runFrom = pages;  // the first page of the current run of pages not held; pages: none
  const auto releaseRun = [&](std::size_t end) {
    if (runFrom < end) ReleasePages(start + runFrom * page, (end - runFrom) * page);
    runFrom = pages;
  };
  for (std::size_t first = 0; first < pages; first += kBatch) {
    const std::size_t n = std::min(kBatch, pages - first);
    const bool known = residency(start + first * page, n * page, present);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = first + i;
      if (known && (present[i] & 1u) == 0) {
        if (runFrom == pages) runFrom = at;
        continue;
      }
      releaseRun(at);
      ClearIfWritten(start + at * page, std::min(page, length - at * page));
    }
  }
  releaseRun(pages);
}

}  // namespace

ZeroedBlockCache::ZeroedBlockCache(std::size_t mostBlocks, PageResidency residency)
    : mappings_(std::make_unique<Mapping[]>(mostBlocks)),
      room_(mostBlocks),
      residency_(residency != nullptr ? residency : SystemResidency) {}

ZeroedBlockCache::~ZeroedBlockCache() { Clear(); }

void ZeroedBlockCache::Clear() {
  for (std::size_t i = 0; i < count_; ++i) munmap(mappings_[i].raw, mappings_[i].length);
  count_ = 0;
}

bool ZeroedBlockCache::Keep(void* raw, std::size_t length) {
  if (count_ >= room_) return false;
  mappings_[count_++] = Mapping{raw, length};
  return true;
}

void* ZeroedBlockCache::Take(std::size_t length) {
  // The most recently kept first: its pages are the likeliest still in the processor's caches.
  for (std::size_t i = count_; i-- > 0;) {
    if (mappings_[i].length != length) continue;
    void* raw = mappings_[i].raw;
    mappings_[i] = mappings_[--count_];
    ClearWrittenPages(raw, length, residency_);
    return raw;
  }
  return nullptr;
}

ZeroedBlockCacheScope::ZeroedBlockCacheScope(ZeroedBlockCache* cache) : previous_(t_blockCache) {
  t_blockCache = cache;
}

ZeroedBlockCacheScope::~ZeroedBlockCacheScope() { t_blockCache = previous_; }

void* AlignedAlloc16(std::size_t byteCount) {
  if (byteCount > std::numeric_limits<std::size_t>::max() - kHeaderRoom) return nullptr;
  const std::size_t total = byteCount + kHeaderRoom;
  return AlignBlock(std::malloc(total), byteCount, total, 0);
}

namespace {

// A zeroed block, mapped when it has `mappedFrom` bytes or more; with `populate` the system makes every
// page of a mapping present as it maps it.
void* ZeroedBlock(std::size_t count, std::size_t elementSize, std::size_t mappedFrom, bool populate = false) {
  if (elementSize != 0 && count > std::numeric_limits<std::size_t>::max() / elementSize) return nullptr;
  const std::size_t byteCount = count * elementSize;
  if (byteCount > std::numeric_limits<std::size_t>::max() - kHeaderRoom) return nullptr;
  const std::size_t total = byteCount + kHeaderRoom;
  if (byteCount >= mappedFrom) {
    // A block an ended user kept (zeroed again, its pages as the last user left them), else a new mapping.
    void* kept = t_blockCache != nullptr ? t_blockCache->Take(total) : nullptr;
    if (kept != nullptr) return AlignBlock(kept, byteCount, total, total);
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
    void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, flags, -1, 0);
    return mapped == MAP_FAILED ? nullptr : AlignBlock(mapped, byteCount, total, total);
  }
  return AlignBlock(std::calloc(total, 1), byteCount, total, 0);
}

}  // namespace

void* AlignedCalloc16(std::size_t count, std::size_t elementSize) {
  return ZeroedBlock(count, elementSize, kMappedBytes);
}

void* AlignedZeroPages(std::size_t count, std::size_t elementSize) {
  return ZeroedBlock(count, elementSize, kPageMappedBytes);
}

void* AlignedPresentZeroes(std::size_t count, std::size_t elementSize) {
  void* block = ZeroedBlock(count, elementSize, kMappedBytes, true);
  // A block below the mapping size comes from the heap and may lie on pages calloc never touched (fresh
  // from the system): written here. (Its header is not read: under AddressSanitizer it is poisoned.)
  if (block != nullptr && count * elementSize < kMappedBytes) std::memset(block, 0, count * elementSize);
  return block;
}

void AlignedFree(void* block) {
  if (block == nullptr) return;
#if defined(TKZ_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(block) - kHeaderWords, kHeaderWords);
#endif
  void* raw = static_cast<void**>(block)[-1];
  const std::size_t mappedLength = static_cast<std::size_t*>(block)[-2];
  if (mappedLength != 0) {
    if (t_blockCache == nullptr || !t_blockCache->Keep(raw, mappedLength)) munmap(raw, mappedLength);
  } else {
    std::free(raw);
  }
}

void PrefaultPages(const void* begin, std::size_t byteCount) {
#if defined(MADV_POPULATE_WRITE)
  if (begin == nullptr || byteCount == 0) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(begin) + byteCount;
  // Best effort: a system without the request (or a range it refuses) leaves the faults to the writes.
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)byteCount;
#endif
}

}  // namespace tkz::platform
