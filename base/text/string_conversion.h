#pragma once

#include <string>

// Conversions between the host's wide strings, narrow strings and UTF-8. Wide strings are UTF-16
// (std::u16string), as the host hands them over; the ANSI code page of this platform is UTF-8.
// Every function returns a new string and never fails: a failure gives an empty string.
namespace TKZ5 {

// Wide (UTF-16) to the ANSI code page and back. The input counts up to its first 0 unit or byte;
// a null pointer counts as an empty text.
std::string WideToAnsi(const std::u16string& wide);
std::string WideToAnsi(const char16_t* wide);
std::u16string AnsiToWide(const std::string& ansi);
std::u16string AnsiToWide(const char* ansi);

// Wide (UTF-16) to UTF-8 and back; a null or empty input gives an empty result. A lone surrogate
// becomes U+FFFD and an ill-formed UTF-8 sequence becomes U+FFFD.
std::string WideToUtf8(const char16_t* wide);
std::string WideToUtf8(const std::u16string& wide);
std::u16string Utf8ToWide(const char* utf8);
std::u16string Utf8ToWide(const std::string& utf8);

// Code points of a 0-terminated UTF-16 text, one element per code point: a surrogate pair becomes
// one element above 0xFFFF, so the result is UTF-32 (std::u32string). A high surrogate that is not
// followed by a low one empties the whole result; a lone low surrogate is kept as it is.
std::u32string Utf16ToWide(const char16_t* utf16);
// UTF-8 of a 0-terminated UTF-16 text: empty when Utf16ToWide is, otherwise as WideToUtf8.
std::string Utf16ToUtf8(const char16_t* utf16);

}  // namespace TKZ5
