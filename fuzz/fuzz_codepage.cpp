// Converts arbitrary bytes between UTF-8 and UTF-16 in both directions with exact and short output
// buffers; well-formed input must convert back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/codepage.h"

using namespace tkz::platform;

// Returns 0 for every input, whatever the conversions give; only std::abort signals a broken rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input is capped at 65,536 bytes, so the length fits in int and all counts below stay small.
  if (size == 0 || size > 1 << 16) return 0;
  const int length = static_cast<int>(size);
  const char* bytes = reinterpret_cast<const char*>(data);

  // Bytes as UTF-8.
  const int units = MultiByteToWideChar(CP_UTF8, 0, bytes, length, nullptr, 0);
  // With a null output buffer the call returns the unit count needed; invalid bytes are expected
  // to be replaced, so zero or less aborts.
  if (units <= 0) std::abort();  // replacement never fails
  // One extra unit preset to '#' guards the buffer end; the check after the conversion proves
  // nothing was written past units.
  std::vector<char16_t> wide(static_cast<size_t>(units) + 1, u'#');
  if (MultiByteToWideChar(CP_UTF8, 0, bytes, length, wide.data(), units) != units) std::abort();
  if (wide[static_cast<size_t>(units)] != u'#') std::abort();
  // A buffer one unit short must make the call return 0 rather than a truncated count.
  if (units > 1 && MultiByteToWideChar(CP_UTF8, 0, bytes, length, wide.data(), units - 1) != 0) std::abort();
  // With MB_ERR_INVALID_CHARS the count is 0 for malformed input, so the round trip runs only on
  // well-formed UTF-8.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0) != 0) {
    // Well-formed: back to the same bytes.
    std::vector<char> narrow(size);
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, narrow.data(), length, nullptr, nullptr) != length)
      std::abort();
    if (std::memcmp(narrow.data(), bytes, size) != 0) std::abort();
  }

  // Bytes as UTF-16 code units (lone surrogates included).
  const int unitCount = length / 2;
  if (unitCount > 0) {
    std::vector<char16_t> source(static_cast<size_t>(unitCount));
    std::memcpy(source.data(), data, static_cast<size_t>(unitCount) * 2);
    const int narrowSize = WideCharToMultiByte(CP_ACP, 0, source.data(), unitCount, nullptr, 0, nullptr, nullptr);
    if (narrowSize <= 0) std::abort();
    std::vector<char> narrow(static_cast<size_t>(narrowSize) + 1, '#');
    bool replaced = false;
    if (WideCharToMultiByte(CP_ACP, 0, source.data(), unitCount, narrow.data(), narrowSize, nullptr, &replaced) !=
        narrowSize)
      std::abort();
    if (narrow[static_cast<size_t>(narrowSize)] != '#') std::abort();
    // The reverse check runs only when no default character was substituted.
    if (!replaced) {
      std::vector<char16_t> back(static_cast<size_t>(unitCount));
      if (MultiByteToWideChar(CP_ACP, 0, narrow.data(), narrowSize, back.data(), unitCount) != unitCount) std::abort();
      if (back != source) std::abort();
    }
  }
  return 0;
}
