#include "platform/aligned.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tkz::platform {

namespace {

// Every block starts kBufferAlignment-aligned with two words just below it: the start of what was
// taken from the system and, for a mapping, its length (0 for a block from malloc or calloc).
constexpr std::size_t kHeaderRoom = kBufferAlignment + 2 * sizeof(void*);

// Zeroed blocks of this size and above are mapped directly: the system hands out pages already
// cleared and only when first touched, where a large block from the heap (which reuses freed memory)
// is written over with zeros in full. A renderer's parts hold tens of megabytes of such buffers, most
// of them never used on its render path. Under AddressSanitizer every block comes from calloc so its
// bounds stay checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMappedBytes = std::numeric_limits<std::size_t>::max();
#else
constexpr std::size_t kMappedBytes = std::size_t{256} << 10;
#endif

void* AlignBlock(void* raw, std::size_t mappedLength) {
  if (raw == nullptr) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + 2 * sizeof(void*);
  const std::uintptr_t aligned = (start + kBufferAlignment - 1) & ~std::uintptr_t{kBufferAlignment - 1};
  void* block = reinterpret_cast<void*>(aligned);
  static_cast<void**>(block)[-1] = raw;
  static_cast<std::size_t*>(block)[-2] = mappedLength;
  return block;
}

}  // namespace

void* AlignedAlloc16(std::size_t byteCount) {
  if (byteCount > std::numeric_limits<std::size_t>::max() - kHeaderRoom) return nullptr;
  return AlignBlock(std::malloc(byteCount + kHeaderRoom), 0);
}

void* AlignedCalloc16(std::size_t count, std::size_t elementSize) {
  if (elementSize != 0 && count > std::numeric_limits<std::size_t>::max() / elementSize) return nullptr;
  const std::size_t byteCount = count * elementSize;
  if (byteCount > std::numeric_limits<std::size_t>::max() - kHeaderRoom) return nullptr;
  const std::size_t total = byteCount + kHeaderRoom;
  if (byteCount >= kMappedBytes) {
    void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : AlignBlock(mapped, total);
  }
  return AlignBlock(std::calloc(total, 1), 0);
}

void AlignedFree(void* block) {
  if (block == nullptr) return;
  void* raw = static_cast<void**>(block)[-1];
  const std::size_t mappedLength = static_cast<std::size_t*>(block)[-2];
  if (mappedLength != 0) {
    munmap(raw, mappedLength);
  } else {
    std::free(raw);
  }
}

}  // namespace tkz::platform
