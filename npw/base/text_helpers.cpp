#include "npw/base/text_helpers.h"

#include <cctype>
#include <vector>

#include "platform/codepage.h"
#include "platform/config.h"

namespace NPW {
namespace {

// True when the next two words are the key and ":".
bool ReadKeyAndColon(std::string_view key, std::istream& in) {
  std::string word;
  if (!(in >> word) || word != key) return false;
  return static_cast<bool>(in >> word) && word == ":";
}

}  // namespace

std::string ToLowerCopy(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return copy;
}

bool StringContains(std::string_view a, std::string_view b) { return b.find(a) != std::string_view::npos; }

// A value that does not read as a number is a failed read (1) and leaves *out alone, rather than a
// success that hands the caller the stream's 0 or range limit.
int ReadKeyedFloat(std::string_view key, std::istream& in, float* out) {
  if (!ReadKeyAndColon(key, in)) return 1;
  float value;
  if (!(in >> value)) return 1;
  *out = value;
  return 0;
}

int ReadKeyedInt(std::string_view key, std::istream& in, int* out) {
  if (!ReadKeyAndColon(key, in)) return 1;
  int value;
  if (!(in >> value)) return 1;
  *out = value;
  return 0;
}

std::string GetModuleDirectory() {
  namespace platform = tkz::platform;
  const std::string folder = platform::LibraryDirectory();
  if (folder.empty()) return folder;
  // The path passes through the wide form of the system's path calls and back to the narrow code page,
  // with a blank for any unit that has no narrow equivalent.
  const int length = static_cast<int>(folder.size());
  const int wideCount = platform::MultiByteToWideChar(platform::CP_ACP, 0, folder.data(), length, nullptr, 0);
  if (wideCount <= 0) return std::string();
  std::vector<char16_t> wide(static_cast<size_t>(wideCount));
  platform::MultiByteToWideChar(platform::CP_ACP, 0, folder.data(), length, wide.data(), wideCount);
  const char blank[] = " ";
  const int narrowCount =
      platform::WideCharToMultiByte(platform::CP_ACP, 0, wide.data(), wideCount, nullptr, 0, blank, nullptr);
  if (narrowCount <= 0) return std::string();
  std::string narrow(static_cast<size_t>(narrowCount), '\0');
  platform::WideCharToMultiByte(platform::CP_ACP, 0, wide.data(), wideCount, narrow.data(), narrowCount, blank,
                                nullptr);
  return narrow;
}

}  // namespace NPW
