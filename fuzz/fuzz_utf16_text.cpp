// Feeds arbitrary bytes as 16-bit code units to the conversions that walk host text themselves,
// Utf16ToWide and Utf16ToUtf8, and checks them against a plain reference: unpaired and reversed
// surrogates, text after the terminator, and an odd byte count (the last byte becomes a unit of its
// own, its high byte 0).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text/string_conversion.h"

namespace {

bool IsHigh(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Code points up to the first 0 unit; empty when a high surrogate is not followed by a low one.
std::u32string ReferenceCodePoints(const std::vector<char16_t>& units) {
  std::u32string points;
  for (size_t i = 0; units[i] != 0; ++i) {
    const char32_t unit = units[i];
    if (IsHigh(unit)) {
      if (!IsLow(units[i + 1])) return {};
      points.push_back(0x10000 + (unit - 0xD800) * 1024 + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      points.push_back(unit);
    }
  }
  return points;
}

// UTF-8 of code points; a lone surrogate (only a low one can remain) becomes U+FFFD.
std::string ReferenceUtf8(const std::u32string& points) {
  std::string bytes;
  for (char32_t point : points) {
    if (IsHigh(point) || IsLow(point)) point = 0xFFFD;
    if (point < 0x80) {
      bytes += static_cast<char>(point);
    } else if (point < 0x800) {
      bytes += static_cast<char>(0xC0 | (point >> 6));
      bytes += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      bytes += static_cast<char>(0xE0 | (point >> 12));
      bytes += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (point >> 18));
      bytes += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // The units, then a terminator; a unit of zeros is added when the count is odd.
  std::vector<char16_t> units((size + 1) / 2 + 1, u'\0');
  if (size > 0) std::memcpy(units.data(), data, size);

  const std::u32string points = TKZ5::Utf16ToWide(units.data());
  if (points != ReferenceCodePoints(units)) std::abort();
  for (char32_t point : points) {
    if (point == 0 || point > 0x10FFFF) std::abort();
  }
  const std::string utf8 = TKZ5::Utf16ToUtf8(units.data());
  if (utf8 != ReferenceUtf8(points)) std::abort();

  // UTF-8 made here reads back as the same code points, with U+FFFD for lone surrogates.
  if (!utf8.empty()) {
    const std::u16string back = TKZ5::Utf8ToWide(utf8);
    std::vector<char16_t> backUnits(back.begin(), back.end());
    backUnits.push_back(u'\0');
    std::u32string expected = points;
    for (char32_t& point : expected) {
      if (IsLow(point)) point = 0xFFFD;
    }
    if (ReferenceCodePoints(backUnits) != expected) std::abort();
  }

  TKZ5::Utf16ToWide(nullptr);
  TKZ5::Utf16ToUtf8(nullptr);
  return 0;
}
