/*
 * Emulates the two Windows configuration sources the engine reads. The registry is reduced to one
 * value, which resolves to the folder of the loaded library; INI files are read through
 * GetPrivateProfileStringA. A profile lookup reads the whole file and splits it into line views
 * over the file's text. It parses each line as a section, an entry or nothing, then copies one
 * value, or a 0-separated list of names, into the caller's buffer under the Win32 truncation
 * rules. The library folder is found through the dynamic loader on the first call and kept; the
 * executable folder comes from /proc/self/exe.
 */
#include "platform/config.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/forced_unwind.h"
#include "platform/path.h"
#include "platform/process_owned.h"

namespace tkz::platform {

namespace {

// Folds only A to Z; bytes of non-ASCII letters compare exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// realpath resolves relative parts and symbolic links. A null, empty or unresolvable name gives an
// empty string.
std::string CanonicalDirectoryOf(const char* file) {
  char resolved[PATH_MAX];
  if (file == nullptr || file[0] == '\0' || realpath(file, resolved) == nullptr) return {};
  return DirectoryOf(resolved);
}

// Copies text and a terminating 0 into buffer of size > 0; returns the characters copied.
uint32_t CopyValue(std::string_view text, char* buffer, uint32_t size) {
  // size must be at least 1 so that size - 1 cannot wrap. With size 4, "hello" copies "hel" and
  // returns 3.
  const size_t count = std::min<size_t>(text.size(), size - 1);
  if (count > 0) std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return static_cast<uint32_t>(count);
}

// Copies a list of names, each followed by a 0, with a final 0; when the list does not fit it is cut
// and still ends in two 0 characters, and the result is size - 2.
uint32_t CopyList(const std::vector<std::string>& names, char* buffer, uint32_t size) {
  std::string list;
  for (const std::string& name : names) {
    list += name;
    list += '\0';
  }
  // The list plus its final 0 must fit. An empty list gives a single 0 and returns 0.
  if (list.size() + 1 <= size) {
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    return static_cast<uint32_t>(list.size());
  }
  // With one byte there is no room for two 0s.
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  // Example: names ab and c make the five bytes a, b, 0, c, 0. With size 5 the first three bytes
  // are kept and two 0s follow, so the result is 3. The cut can fall inside a name.
  std::memcpy(buffer, list.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

struct IniLine {
  enum Kind { kOther, kSection, kEntry } kind = kOther;
  std::string_view name;
  std::string_view value;
};

IniLine ParseIniLine(std::string_view line) {
  IniLine parsed;
  line = Trim(line);
  // Blank lines and ';' comments come back as kOther, which every caller skips.
  if (line.empty() || line.front() == ';') return parsed;
  if (line.front() == '[') {
    const auto close = line.find(']');
    parsed.kind = IniLine::kSection;
    // When the closing ']' is missing, the rest of the line is taken as the name.
    parsed.name = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return parsed;
  }
  const auto equals = line.find('=');
  parsed.kind = IniLine::kEntry;
  // A line without '=' is still an entry: the whole line is its name and its value is empty.
  parsed.name = Trim(line.substr(0, equals));
  if (equals != std::string_view::npos) {
    std::string_view value = Trim(line.substr(equals + 1));
    // Only a matching pair of quotes is stripped, so a value that is a single quote character is
    // kept as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    parsed.value = value;
  }
  return parsed;
}

// A final newline adds no empty line. A '\r' before each '\n' stays in the view and is dropped
// later by Trim. The views point into text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool ReadWholeFile(const char* fileName, std::string& contents) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) return false;
  std::ostringstream stream;
  stream << file.rdbuf();
  contents = std::move(stream).str();
  // A leading UTF-8 byte order mark is removed so that the first line parses like the rest.
  if (contents.rfind("\xEF\xBB\xBF", 0) == 0) contents.erase(0, 3);
  return true;
}

uint32_t ProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                       uint32_t size, const char* fileName) {
  std::string contents;
  // A missing file leaves contents empty, so nothing matches and the result is the default or an
  // empty list.
  const bool haveFile = fileName != nullptr && ReadWholeFile(fileName, contents);
  const std::vector<std::string_view> lines = SplitLines(contents);

  if (section == nullptr) {
    std::vector<std::string> sections;
    for (std::string_view line : lines) {
      const IniLine parsed = ParseIniLine(line);
      // Every section header is listed, repeated names included; each name is copied into a
      // string.
      if (parsed.kind == IniLine::kSection) sections.emplace_back(parsed.name);
    }
    return CopyList(sections, buffer, size);
  }

  bool inSection = false;
  bool sectionSeen = false;
  std::vector<std::string> keys;
  for (std::string_view line : lines) {
    const IniLine parsed = ParseIniLine(line);
    if (parsed.kind == IniLine::kSection) {
      if (inSection) break;  // only the first section of that name counts
      // Comparison is case-insensitive. Once the matching section has been entered, the next
      // header of any name ends the scan.
      inSection = EqualNoCase(parsed.name, section);
      sectionSeen = sectionSeen || inSection;
      continue;
    }
    // Lines before the first header belong to no section and are skipped, as are entries with an
    // empty name.
    if (!inSection || parsed.kind != IniLine::kEntry || parsed.name.empty()) continue;
    if (key == nullptr) {
      keys.emplace_back(parsed.name);
    } else if (EqualNoCase(parsed.name, key)) {
      return CopyValue(parsed.value, buffer, size);
    }
  }
  // A key list is returned only when the file was read and the section exists, even if the section
  // is empty. Otherwise a null key falls through to the default, just as a missing key does.
  if (key == nullptr && haveFile && sectionSeen) return CopyList(keys, buffer, size);
  std::string_view fallback = defaultValue != nullptr ? std::string_view(defaultValue) : std::string_view();
  while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
  return CopyValue(fallback, buffer, size);
}

std::string FindLibraryDirectory() {
  // The loader's record of the object holding this code names the file it loaded. For the program
  // itself the name is empty (the reported file name would be the program's argument zero, which can
  // be anything), so the program's folder is taken from the kernel instead.
  Dl_info info{};
  link_map* object = nullptr;
  // With RTLD_DL_LINKMAP, dladdr1 also stores the loader's link_map for the object that holds this
  // function.
  if (dladdr1(reinterpret_cast<void*>(&FindLibraryDirectory), &info, reinterpret_cast<void**>(&object),
              RTLD_DL_LINKMAP) != 0 &&
      object != nullptr && object->l_name != nullptr && object->l_name[0] != '\0') {
    std::string folder = CanonicalDirectoryOf(object->l_name);
    if (!folder.empty()) return folder;
  }
  // This is also the fallback when the named file cannot be resolved.
  return ExecutableDirectory();
}

}  // namespace

std::string LibraryDirectory() {
  // Found once: the first call comes from the start-up of the library, before the host can change
  // the working folder that a relative load path would be resolved against.
  static const ProcessOwned<const std::string> folder([] { return new std::string(FindLibraryDirectory()); });
  return *folder;
}

std::string ExecutableDirectory() { return CanonicalDirectoryOf("/proc/self/exe"); }

std::optional<std::string> ReadRegistryString(std::string_view keyPath, std::string_view valueName) {
  std::string normalisedKey(keyPath);
  // Example: a key given with forward slashes and a trailing separator becomes the backslash form
  // without that separator before the comparison.
  std::replace(normalisedKey.begin(), normalisedKey.end(), '/', '\\');
  while (!normalisedKey.empty() && normalisedKey.back() == '\\') normalisedKey.pop_back();
  if (!EqualNoCase(normalisedKey, kCommonRegistryKey) || !EqualNoCase(valueName, kRootPathValue))
    return std::nullopt;
  std::string folder = LibraryDirectory();
  // When the library folder is unknown, the value is reported as absent rather than as an empty
  // path.
  if (folder.empty()) return std::nullopt;
  return folder;
}

uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                                  char* buffer, uint32_t size, const char* fileName) {
  // Checked first because CopyValue and CopyList always write at least one byte and need size to
  // be at least 1.
  if (buffer == nullptr || size == 0) return 0;
  try {
    return ProfileString(section, key, defaultValue, buffer, size, fileName);
  } catch (...) {
    // PassForcedUnwind runs before the buffer is written. Any other exception that comes back from
    // it, such as std::bad_alloc while reading or copying, ends with an empty string and a result
    // of 0.
    PassForcedUnwind();
    buffer[0] = '\0';
    return 0;
  }
}

}  // namespace tkz::platform
