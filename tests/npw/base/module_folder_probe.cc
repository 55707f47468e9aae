// A loadable module holding the library's objects: it reports the folder NPW::GetModuleDirectory finds
// from inside it.
#include <cstring>
#include <string>

#include "npw/base/text_helpers.h"

extern "C" __attribute__((visibility("default"))) int ProbeModuleDirectory(char* out, int size) {
  const std::string folder = NPW::GetModuleDirectory();
  if (size <= 0 || static_cast<int>(folder.size()) >= size) return -1;
  std::memcpy(out, folder.c_str(), folder.size() + 1);
  return static_cast<int>(folder.size());
}
