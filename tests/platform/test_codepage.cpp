/*
 * Tests the UTF-8 conversion pair MultiByteToWideChar and WideCharToMultiByte that the platform
 * layer provides under their Windows names and signatures. Decode and Encode follow the usual
 * two-call pattern: a size query with a null destination and size zero, a buffer of that size,
 * then a second call that must return the same count. The tests cover decoding with replacement of
 * ill-formed bytes and encoding with replacement of lone surrogates. They also cover the ANSI code
 * page with a caller's default character, counting the terminator of input given length -1, and
 * the cases that make a call return zero.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace tkz::platform {
namespace {

std::u16string Decode(const std::string& bytes, uint32_t flags = 0, CodePage codePage = CP_UTF8) {
  const int size = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string result(static_cast<size_t>(size), u'\0');
  // A zero size means empty input or a failed query, and a second call with size zero would only
  // be another size query, so it is skipped and the empty string is returned.
  if (size > 0) {
    EXPECT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()), result.data(), size),
              size);
  }
  return result;
}

// The two trailing nulls are the default character and the used-default flag; a non-null default
// is refused for CP_UTF8, as the last test shows.
std::string Encode(const std::u16string& units, uint32_t flags = 0, CodePage codePage = CP_UTF8) {
  const int size = WideCharToMultiByte(codePage, flags, units.data(), static_cast<int>(units.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  if (size > 0) {
    EXPECT_EQ(WideCharToMultiByte(codePage, flags, units.data(), static_cast<int>(units.size()), result.data(),
                                  size, nullptr, nullptr),
              size);
  }
  return result;
}

struct DecodeCase {
  const char* label;
  std::string bytes;
  std::u16string units;
};

// Each maximal ill-formed subpart becomes one U+FFFD. A truncated sequence is one subpart, so two
// bytes give one replacement. In the overlong, surrogate and beyond-range cases the lead byte
// cannot start a valid sequence with the byte after it, so every byte is its own subpart and gets
// its own U+FFFD.
TEST(CodePage, DecodesUtf8AndReplacesEachIllFormedSubpart) {
  const DecodeCase cases[] = {
      {"ascii", "abc", u"abc"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE3\x81\x82", u"\u3042"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"stray continuation", "a\x80" "b", u"a\uFFFD" u"b"},
      {"truncated three-byte", "\xE3\x81", u"\uFFFD"},
      {"truncated then ascii", "\xE3\x81z", u"\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead", "\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.units) << c.label;
  EXPECT_EQ(Decode("\xC3\xA9", 0, CP_ACP), u"\u00E9") << "the ANSI code page is UTF-8";
  const std::string bad = "a\x80";
  // MB_ERR_INVALID_CHARS turns the same stray byte that is replaced above into a failure: even the
  // size query returns zero.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad.data(), 2, nullptr, 0), 0);
}

TEST(CodePage, EncodesUtf16AndReplacesLoneSurrogates) {
  EXPECT_EQ(Encode(u"abc"), "abc");
  EXPECT_EQ(Encode(u"\u00E9\u3042"), "\xC3\xA9\xE3\x81\x82");
  EXPECT_EQ(Encode(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // A high surrogate followed by a non-surrogate is replaced on its own, and the unit after it is
  // still encoded.
  EXPECT_EQ(Encode(std::u16string{0xD83D, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(Encode(std::u16string{0xDC00}), "\xEF\xBF\xBD");
  const char16_t lone[] = {0xDC00};
  // WC_ERR_INVALID_CHARS makes a lone surrogate fail the whole call instead of being replaced.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 1, nullptr, 0, nullptr, nullptr), 0);
}

// Under CP_ACP a single-byte default character replaces each unpaired surrogate, and a null or
// multi-byte default falls back to the replacement character. The flag reports whether any
// replacement was made.
TEST(CodePage, TheAnsiCodePageUsesTheCallersDefaultCharacter) {
  // A host path converted with a blank for what the code page cannot represent.
  struct Case {
    const char* label;
    std::u16string units;
    const char* defaultChar;
    std::string bytes;
    bool usedDefault;
  } const cases[] = {
      {"blank for a lone low surrogate", {u'a', 0xDC00, u'b'}, " ", "a b", true},
      {"blank for a high surrogate without its pair", {0xD83D, u'/'}, " ", " /", true},
      {"no default character", {u'a', 0xDC00}, nullptr, "a\xEF\xBF\xBD", true},
      {"a default that is no single byte is ignored", {0xDC00}, "\xC3\xA9", "\xEF\xBF\xBD", true},
      {"pairs and other characters are not replaced", {0xD83D, 0xDE00, 0x00E9}, " ", "\xF0\x9F\x98\x80\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    const int length = static_cast<int>(c.units.size());
    // Starting the flag at the opposite of the expected value proves that the call wrote it.
    bool usedDefault = !c.usedDefault;
    const int size = WideCharToMultiByte(CP_ACP, 0, c.units.data(), length, nullptr, 0, c.defaultChar, &usedDefault);
    ASSERT_EQ(size, static_cast<int>(c.bytes.size())) << c.label;
    EXPECT_EQ(usedDefault, c.usedDefault) << c.label;
    // The filler shows any byte the conversion left unwritten.
    std::string bytes(static_cast<size_t>(size), '#');
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.units.data(), length, bytes.data(), size, c.defaultChar, nullptr), size)
        << c.label;
    EXPECT_EQ(bytes, c.bytes) << c.label;
  }
}

// With length -1 the input is read up to its terminator and the count includes it: "ab" gives 3
// units and "" gives 1. The two-byte encoding of U+00E9 gives 3 bytes.
TEST(CodePage, CountsTheTerminatorOfTerminatedInput) {
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
  char16_t wide[3] = {u'x', u'x', u'x'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 3), 3);
  // Building the string stops at the first zero, which shows that the third unit was written as a
  // terminator and not left as 'x'.
  EXPECT_EQ(std::u16string(wide), u"ab");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", -1, nullptr, 0), 1);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(CodePage, FailsWithZeroAndNeverWritesPastTheDestination) {
  char16_t wide[4] = {u'#', u'#', u'#', u'#'};
  // "abcd" needs 4 units but only 3 are offered, so the call returns zero, and the element after
  // the offered size must keep its filler.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", 4, wide, 3), 0) << "too small";
  EXPECT_EQ(wide[3], u'#');
  char narrow[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u3042", 1, narrow, 2, nullptr, nullptr), 0) << "too small";
  EXPECT_EQ(narrow[2], '#');

  // A null source, a zero length, a length below -1, an unsupported code page, an unknown flag and
  // a null destination with a non-zero size each return zero.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, nullptr, 0), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, nullptr, 0), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -2, nullptr, 0), 0);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, nullptr, 0), 0) << "unknown code page";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, nullptr, 0), 0) << "unknown flag";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 4), 0) << "null destination with a size";
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, "?", nullptr), 0)
      << "a default character is refused for UTF-8";
}

}  // namespace
}  // namespace tkz::platform
