#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Configuration lookups that the engine makes through the Windows registry and profile (INI) files.
namespace tkz::platform {

// The registry key and value that name the library's installation folder.
inline constexpr std::string_view kCommonRegistryKey = "SOFTWARE\\Wow6432Node\\TARNELIX3\\COMMON";
inline constexpr std::string_view kRootPathValue = "ROOT_PATH";

// The folder that holds the loaded library (libtkz.so, or the program the library's objects are linked
// into), without a trailing separator; empty when it cannot be found. Found on the first call and
// kept.
std::string LibraryDirectory();
// The folder of the running program's executable, without a trailing separator; empty when unknown.
std::string ExecutableDirectory();

// A string value of the local-machine registry. There is no registry here: the one value the engine
// reads, "ROOT_PATH" under kCommonRegistryKey, resolves to LibraryDirectory(), so configuration files
// are found beside libtkz.so. Key and value names compare case-insensitively and the key accepts "/"
// or "\" separators, as the registry does. Any other key or value is absent.
std::optional<std::string> ReadRegistryString(std::string_view keyPath, std::string_view valueName);

// GetPrivateProfileStringA: copies the value of key in section of the INI file fileName to buffer.
// - Sections ("[name]") and keys ("name = value") compare case-insensitively; blanks around names and
//   values are dropped; a value enclosed in a matching pair of quotes loses them; lines starting with
//   ';' are comments; the first of repeated sections or keys counts.
// - A missing file, section or key gives defaultValue (null meaning ""), its trailing blanks removed.
// - At most size - 1 characters are copied, then a terminating 0; the result is the number of
//   characters copied, size - 1 when the value was cut.
// - A null key copies the key names of the section, a null section the section names, each followed
//   by a 0 and the list by a second 0; when the list is cut the result is size - 2.
// - A null buffer or a size of 0 copies nothing and returns 0.
uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                                  char* buffer, uint32_t size, const char* fileName);

}  // namespace tkz::platform
