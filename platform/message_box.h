#pragma once

#include <cstdint>
#include <string_view>

namespace tkz::platform {

// The library runs without a window system, so a message box becomes one line "title: text" on the
// standard error stream; it never waits for a user.
inline constexpr uint32_t MB_OK = 0x00000000;
inline constexpr int IDOK = 1;

// Writes "caption: text\n" to standard error and returns IDOK, as a box whose only button is OK was
// closed with it. owner and type are ignored. A null text or caption prints as empty.
int MessageBoxW(void* owner, const char16_t* text, const char16_t* caption, uint32_t type);

// The narrow form for texts the library already holds in UTF-8.
void ShowMessage(std::string_view title, std::string_view text);

}  // namespace tkz::platform
