/*
 * Converts text between UTF-16 and narrow code pages by wrapping the platform's code-page calls,
 * and decodes UTF-16 surrogate pairs by hand. Each public conversion picks a code page (ANSI or
 * UTF-8), maps a null pointer to an empty text and hands the 0-terminated input to NarrowFrom or
 * WideFrom, which ask for the size first and then convert. Utf16ToUtf8 decodes to code points with
 * Utf16ToWide, re-encodes them as UTF-16 and passes that to WideToUtf8. Every failure, allocation
 * failure included, yields an empty string.
 */
#include "base/text/string_conversion.h"

#include <new>

#include "platform/codepage.h"

namespace TKZ5 {

namespace {

using tkz::platform::CodePage;

// Size query, then conversion into a zeroed buffer, then the text up to its terminator. The input is
// treated as 0-terminated, so the counts include the terminator.
std::string NarrowFrom(CodePage codePage, const char16_t* wide) {
  try {
    const int size = tkz::platform::WideCharToMultiByte(codePage, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // A size of 0 or below means the conversion failed; since the terminator is counted, even an
    // empty input asks for 1.
    if (size <= 0) return {};
    std::string buffer(static_cast<size_t>(size), '\0');
    if (tkz::platform::WideCharToMultiByte(codePage, 0, wide, -1, buffer.data(), size, nullptr, nullptr) == 0)
      return {};
    // Drops the terminator and anything after it, so the string's length is the text's length.
    buffer.resize(buffer.find('\0'));
    return buffer;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::u16string WideFrom(CodePage codePage, const char* narrow) {
  try {
    const int size = tkz::platform::MultiByteToWideChar(codePage, 0, narrow, -1, nullptr, 0);
    if (size <= 0) return {};
    std::u16string buffer(static_cast<size_t>(size), u'\0');
    if (tkz::platform::MultiByteToWideChar(codePage, 0, narrow, -1, buffer.data(), size) == 0) return {};
    buffer.resize(buffer.find(u'\0'));
    return buffer;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace

std::string WideToAnsi(const std::u16string& wide) { return NarrowFrom(tkz::platform::CP_ACP, wide.c_str()); }

std::string WideToAnsi(const char16_t* wide) { return NarrowFrom(tkz::platform::CP_ACP, wide != nullptr ? wide : u""); }

std::u16string AnsiToWide(const std::string& ansi) { return WideFrom(tkz::platform::CP_ACP, ansi.c_str()); }

std::u16string AnsiToWide(const char* ansi) { return WideFrom(tkz::platform::CP_ACP, ansi != nullptr ? ansi : ""); }

std::string WideToUtf8(const char16_t* wide) {
  if (wide == nullptr || wide[0] == 0) return {};
  return NarrowFrom(tkz::platform::CP_UTF8, wide);
}

std::string WideToUtf8(const std::u16string& wide) { return WideToUtf8(wide.c_str()); }

std::u16string Utf8ToWide(const char* utf8) {
  if (utf8 == nullptr || utf8[0] == '\0') return {};
  return WideFrom(tkz::platform::CP_UTF8, utf8);
}

std::u16string Utf8ToWide(const std::string& utf8) { return Utf8ToWide(utf8.c_str()); }

std::u32string Utf16ToWide(const char16_t* utf16) {
  if (utf16 == nullptr) return {};
  try {
    std::u32string result;
    for (const char16_t* unit = utf16; *unit != 0; ++unit) {
      const char32_t value = *unit;
      if (value >= 0xD800 && value <= 0xDBFF) {
        const char32_t low = unit[1];  // the terminator at worst
        if (low < 0xDC00 || low > 0xDFFF) return {};
        // Example: the pair D83D DE00 gives 0x10000 + 0x3D x 1024 + 0x200 = 0x1F600.
        result.push_back(0x10000 + (value - 0xD800) * 1024 + (low - 0xDC00));
        ++unit;
      } else {
        result.push_back(value);
      }
    }
    return result;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string Utf16ToUtf8(const char16_t* utf16) {
  const std::u32string codePoints = Utf16ToWide(utf16);
  // An empty input and an unpaired high surrogate both decode to nothing, and both give an empty
  // UTF-8 text here.
  if (codePoints.empty()) return {};
  try {
    // Back to code units for the UTF-8 conversion; a lone low surrogate stays a lone unit and so
    // converts as WideToUtf8 converts it.
    std::u16string units;
    // Two units per code point is the most any needs, so the loop never reallocates.
    units.reserve(codePoints.size() * 2);
    for (char32_t value : codePoints) {
      if (value >= 0x10000) {
        // The inverse of the decode: 0x1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D, then 0xDC00 +
        // 0x200 = 0xDE00.
        units.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(value));
      }
    }
    return WideToUtf8(units);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace TKZ5
