/*
 * Converts between UTF-8 bytes and UTF-16 code units for MultiByteToWideChar and
 * WideCharToMultiByte, which treat both known code pages alike. Each entry point first checks its
 * arguments with ValidArguments. It then walks the source once, taking one scalar value at a time
 * (through DecodeUtf8, or by pairing surrogates), and sizes the output for that value before
 * writing it, so a call with a count of 0 only measures. Ill-formed input becomes U+FFFD unless
 * the error flag is set. Totals are kept in a 64-bit count, so a result above INT32_MAX fails as 0
 * instead of wrapping.
 */
#include "platform/codepage.h"

#include <cstring>

namespace tkz::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool KnownCodePage(CodePage codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

// Decodes one scalar value from UTF-8 at bytes[position], advancing position past it. Returns false
// for an ill-formed sequence, after advancing past its maximal subpart (at least one byte), so that
// each ill-formed subpart is replaced once.
bool DecodeUtf8(const unsigned char* bytes, int length, int& position, char32_t& value) {
  // The lead byte is consumed even when it turns out to be ill-formed, so a failed decode always
  // advances at least one byte.
  const unsigned char lead = bytes[position++];
  if (lead < 0x80) {
    value = lead;
    return true;
  }
  int trailing;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are not accepted as leads because they could only begin overlong two-byte forms; F5
  // to FF and stray continuation bytes fall to the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return false;
  }
  // Only the first trailing byte has a narrowed range. A byte that is out of range is not
  // consumed, so it starts the next sequence: for F0 90 41 the subpart F0 90 is replaced once, and
  // 41 then decodes as 'A'.
  for (int i = 0; i < trailing; ++i) {
    if (position >= length) return false;
    const unsigned char next = bytes[position];
    if (next < low || next > high) return false;
    low = 0x80;
    high = 0xBF;
    // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3F);
    ++position;
  }
  return true;
}

// Appends up to four UTF-8 bytes of value; counts them when out is null.
int EncodeUtf8(char32_t value, unsigned char* out) {
  unsigned char bytes[4];
  int count;
  if (value < 0x80) {
    bytes[0] = static_cast<unsigned char>(value);
    count = 1;
  } else if (value < 0x800) {
    bytes[0] = static_cast<unsigned char>(0xC0 | (value >> 6));
    bytes[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    count = 2;
  } else if (value < 0x10000) {
    bytes[0] = static_cast<unsigned char>(0xE0 | (value >> 12));
    bytes[1] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    count = 3;
  } else {
    bytes[0] = static_cast<unsigned char>(0xF0 | (value >> 18));
    bytes[1] = static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
    bytes[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    count = 4;
  }
  if (out != nullptr) std::memcpy(out, bytes, static_cast<size_t>(count));
  return count;
}

// A default character must be one byte of the code page on its own: for UTF-8, an ASCII character.
bool DefaultCharUsable(char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; }

bool ValidArguments(CodePage codePage, const void* source, int sourceLength, const void* destination,
                    int destinationCount) {
  if (!KnownCodePage(codePage) || source == nullptr) return false;
  // A length of -1 means a 0-terminated source; 0 and every other negative length are refused. A
  // null destination is accepted only with a count of 0, which is the size query.
  if (sourceLength == 0 || sourceLength < -1) return false;
  if (destinationCount < 0 || (destinationCount > 0 && destination == nullptr)) return false;
  return true;
}

}  // namespace

int MultiByteToWideChar(CodePage codePage, uint32_t flags, const char* source, int sourceLength,
                        char16_t* destination, int destinationCount) {
  if (!ValidArguments(codePage, source, sourceLength, destination, destinationCount)) return 0;
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  // For -1 the terminator is counted, so it is decoded as 0 and written as a 0 unit.
  const size_t length = sourceLength == -1 ? std::strlen(source) + 1 : static_cast<size_t>(sourceLength);
  if (length > static_cast<size_t>(INT32_MAX)) return 0;
  const int byteCount = static_cast<int>(length);

  long long produced = 0;
  int position = 0;
  while (position < byteCount) {
    char32_t value = 0;
    if (!DecodeUtf8(bytes, byteCount, position, value)) {
      if (flags & MB_ERR_INVALID_CHARS) return 0;
      value = kReplacement;
    }
    // Values from U+10000 up take a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which gives
    // D83D and DE00.
    const int units = value >= 0x10000 ? 2 : 1;
    if (destinationCount > 0) {
      // The room check comes before any write, so a surrogate pair is never split at the end of
      // the destination.
      if (produced + units > destinationCount) return 0;
      if (units == 2) {
        destination[produced] = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
        destination[produced + 1] = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
      } else {
        destination[produced] = static_cast<char16_t>(value);
      }
    }
    produced += units;
    if (produced > INT32_MAX) return 0;
  }
  return static_cast<int>(produced);
}

int WideCharToMultiByte(CodePage codePage, uint32_t flags, const char16_t* source, int sourceLength,
                        char* destination, int destinationBytes, const char* defaultChar,
                        bool* usedDefaultChar) {
  if (!ValidArguments(codePage, source, sourceLength, destination, destinationBytes)) return 0;
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return 0;
  if (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) return 0;
  if (usedDefaultChar != nullptr) *usedDefaultChar = false;
  // What a character without an equivalent becomes: the caller's default character for the ANSI code
  // page (a blank, say), as that code page's conversion does; U+FFFD otherwise.
  const char32_t replacement = codePage == CP_ACP && defaultChar != nullptr && DefaultCharUsable(*defaultChar)
                                   ? static_cast<unsigned char>(*defaultChar)
                                   : kReplacement;

  size_t length;
  if (sourceLength == -1) {
    length = 0;
    while (source[length] != 0) ++length;
    ++length;  // the terminator is converted too
  } else {
    length = static_cast<size_t>(sourceLength);
  }
  if (length > static_cast<size_t>(INT32_MAX)) return 0;

  auto* out = reinterpret_cast<unsigned char*>(destination);
  long long produced = 0;
  for (size_t i = 0; i < length; ++i) {
    char32_t value = source[i];
    // A high surrogate pairs only with a low surrogate that immediately follows it. D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i then skips the low unit.
    if (value >= 0xD800 && value <= 0xDBFF && i + 1 < length && source[i + 1] >= 0xDC00 &&
        source[i + 1] <= 0xDFFF) {
      value = 0x10000 + ((value - 0xD800) << 10) + (source[i + 1] - 0xDC00);
      ++i;
    } else if (value >= 0xD800 && value <= 0xDFFF) {
      if (flags & WC_ERR_INVALID_CHARS) return 0;
      if (usedDefaultChar != nullptr) *usedDefaultChar = true;
      value = replacement;
    }
    // EncodeUtf8 with a null output only counts, so the space check can happen before the bytes
    // are written.
    const int count = EncodeUtf8(value, nullptr);
    if (destinationBytes > 0) {
      if (produced + count > destinationBytes) return 0;
      EncodeUtf8(value, out + produced);
    }
    produced += count;
    if (produced > INT32_MAX) return 0;
  }
  return static_cast<int>(produced);
}

}  // namespace tkz::platform
