#include "platform/aligned.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tkz::platform {

void* AlignedAlloc16(std::size_t byteCount) {
  // posix_memalign may return null for 0 bytes; callers expect a pointer they can free.
  void* block = nullptr;
  if (posix_memalign(&block, kBufferAlignment, byteCount == 0 ? 1 : byteCount) != 0) return nullptr;
  return block;
}

void* AlignedCalloc16(std::size_t count, std::size_t elementSize) {
  if (elementSize != 0 && count > std::numeric_limits<std::size_t>::max() / elementSize) return nullptr;
  const std::size_t byteCount = count * elementSize;
  void* block = AlignedAlloc16(byteCount);
  if (block != nullptr && byteCount != 0) std::memset(block, 0, byteCount);
  return block;
}

void AlignedFree(void* block) { std::free(block); }

}  // namespace tkz::platform
