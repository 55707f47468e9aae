/*
 * Checks that the wide, ANSI, UTF-8 and UTF-16 conversions keep text intact through round trips,
 * including accented, CJK and non-BMP characters. It also checks that null and empty inputs give
 * empty results and how unpaired surrogates are handled.
 */
#include "base/text/string_conversion.h"

#include <gtest/gtest.h>

namespace TKZ5 {
namespace {

TEST(StringConversion, WideAndAnsiConvertBackUnchanged) {
  const std::u16string paths[] = {u"", u"/voices/alto", u"C:\\Voices\\\u6B4C\u59EB", u"caf\u00E9 \U0001F600"};
  for (const auto& path : paths) EXPECT_EQ(AnsiToWide(WideToAnsi(path)), path);
  // The ANSI form of é comes out as its two UTF-8 bytes.
  EXPECT_EQ(WideToAnsi(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(AnsiToWide("\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(WideToAnsi(std::u16string(u"ab\0cd", 5)), "ab") << "the input counts up to its terminator";
  EXPECT_EQ(WideToAnsi(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(AnsiToWide(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(WideToAnsi(u"alto"), "alto");
}

TEST(StringConversion, Utf8FormsTreatNullAndEmptyAsEmpty) {
  EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(Utf8ToWide(std::string()), u"");
  EXPECT_EQ(WideToUtf8(std::u16string(u"\u3042")), "\xE3\x81\x82");
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
  // An invalid byte such as 0xFF becomes U+FFFD rather than being dropped.
  EXPECT_EQ(Utf8ToWide("a\xFF"), u"a\uFFFD");
}

TEST(StringConversion, Utf16ToWideJoinsSurrogatePairs) {
  // (0xD83D - 0xD800) << 10 = 0xF400, plus (0xDE00 - 0xDC00) = 0x200, plus 0x10000 gives 0x1F600.
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(Utf16ToWide(pair), std::u32string{0x1F600});
  EXPECT_EQ(Utf16ToUtf8(pair), "\xF0\x9F\x98\x80");

  // A high surrogate not followed by a low one empties the whole result, with no partial output.
  const char16_t broken[] = {0x0041, 0xD83D, 0x0042, 0};
  EXPECT_EQ(Utf16ToWide(broken), U"");
  EXPECT_EQ(Utf16ToUtf8(broken), "");
  const char16_t highAtEnd[] = {0x0041, 0xD83D, 0};
  EXPECT_EQ(Utf16ToWide(highAtEnd), U"");

  // A lone low surrogate passes through to UTF-32 unchanged.
  const char16_t loneLow[] = {0x0041, 0xDC00, 0x0042, 0};
  EXPECT_EQ(Utf16ToWide(loneLow), (std::u32string{0x41, 0xDC00, 0x42}));
  EXPECT_EQ(Utf16ToUtf8(loneLow), "A\xEF\xBF\xBD" "B") << "as WideToUtf8 converts a lone surrogate";

  EXPECT_EQ(Utf16ToWide(nullptr), U"");
  EXPECT_EQ(Utf16ToUtf8(nullptr), "");
  EXPECT_EQ(Utf16ToUtf8(u""), "");
  EXPECT_EQ(Utf16ToUtf8(u"A\u00E9"), "A\xC3\xA9");
}

}  // namespace
}  // namespace TKZ5
