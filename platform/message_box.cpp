#include "platform/message_box.h"

#include <cstdio>
#include <string>

#include "platform/codepage.h"
#include "platform/forced_unwind.h"

namespace tkz::platform {

namespace {
std::string ToUtf8(const char16_t* text) {
  if (text == nullptr || text[0] == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<size_t>(size) - 1);
  return result;
}
}  // namespace

void ShowMessage(std::string_view title, std::string_view text) {
  // One write per line so that concurrent messages do not interleave inside a line.
  std::string line;
  line.reserve(title.size() + text.size() + 3);
  line.append(title).append(": ").append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int MessageBoxW(void* /*owner*/, const char16_t* text, const char16_t* caption, uint32_t /*type*/) {
  try {
    ShowMessage(ToUtf8(caption), ToUtf8(text));
  } catch (...) {
    PassForcedUnwind();
    // Out of memory while reporting: the box is still "closed" with OK.
  }
  return IDOK;
}

}  // namespace tkz::platform
