#include "platform/aligned.h"

#include <sys/mman.h>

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

}  // namespace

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
  // A block from the heap may lie on pages calloc never touched (fresh from the system): written here.
  if (block != nullptr && static_cast<std::size_t*>(block)[-2] == 0) std::memset(block, 0, count * elementSize);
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
    munmap(raw, mappedLength);
  } else {
    std::free(raw);
  }
}

}  // namespace tkz::platform
