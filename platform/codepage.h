#pragma once

#include <cstdint>

// Conversions between the host's wide strings and narrow strings, shaped like the Win32 calls the
// engine was designed around so that callers keep their size-query-then-convert pattern.
//
// Wide strings are sequences of 16-bit UTF-16 code units: char16_t, std::u16string. The "ANSI" code
// page of this platform is UTF-8, so CP_ACP and CP_UTF8 convert alike and every valid name or path
// converts back unchanged.
namespace tkz::platform {

using CodePage = uint32_t;
inline constexpr CodePage CP_ACP = 0;
inline constexpr CodePage CP_UTF8 = 65001;

// Fail on ill-formed input instead of replacing it with U+FFFD.
inline constexpr uint32_t MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr uint32_t WC_ERR_INVALID_CHARS = 0x00000080;

// Converts sourceLength bytes (or, for -1, the bytes up to and including the terminating 0) to UTF-16.
// With destinationCount 0 only the number of code units needed is returned. Returns the number of
// code units written (the terminator included when it was part of the source), or 0 on failure: null
// source, sourceLength 0 or below -1, unknown code page or flag, destination too small, or ill-formed
// input with MB_ERR_INVALID_CHARS. Ill-formed sequences otherwise become U+FFFD, one per maximal
// ill-formed subpart.
int MultiByteToWideChar(CodePage codePage, uint32_t flags, const char* source, int sourceLength,
                        char16_t* destination, int destinationCount);

// Converts UTF-16 to the code page's bytes, the same counting rules in bytes. A lone surrogate, the
// only unit UTF-8 cannot represent, becomes U+FFFD (or fails with WC_ERR_INVALID_CHARS).
// defaultChar and usedDefaultChar must be null for CP_UTF8, as the Win32 call demands. For CP_ACP a
// defaultChar whose first byte is an ASCII character replaces lone surrogates instead of U+FFFD
// (other default characters are ignored), and *usedDefaultChar reports whether a unit was replaced.
int WideCharToMultiByte(CodePage codePage, uint32_t flags, const char16_t* source, int sourceLength,
                        char* destination, int destinationBytes, const char* defaultChar,
                        bool* usedDefaultChar);

}  // namespace tkz::platform
