#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tkz::platform {

// Paths are built with "/" on this platform. Texts that come from stored files or from a host may
// still use "\", so everything that takes a path apart accepts both.
inline constexpr char kPathSeparator = '/';

inline constexpr bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// True when the text ends in "/" or "\".
bool EndsWithSeparator(std::string_view path);
// Appends "/" unless the path already ends in a separator of either kind. An empty path stays empty,
// so that a missing folder does not become the root folder.
void AppendSeparator(std::string& path);
std::string WithTrailingSeparator(std::string_view path);
// folder + "/" + name, the separator added only when the folder does not end in one.
std::string JoinPath(std::string_view folder, std::string_view name);

// The non-empty components between separators: "a\\b//c/" gives {"a", "b", "c"}.
std::vector<std::string> SplitPath(std::string_view path);
// The text before the last separator: "C:\\voices\\alto.ddi" gives "C:\\voices", "/a/b" gives "/a",
// "/b" gives "/" (the root stays a folder), "name" without a separator gives "".
std::string DirectoryOf(std::string_view path);
// The text after the last separator ("name.ddi" for "/voices/name.ddi"; the whole text without one).
std::string FileNameOf(std::string_view path);

// A file name that a data file gives, resolved inside the folder of the file that names it, so that
// stored text cannot point the reader at any other file: folder + "/" + name. Refused (an empty
// result) for an empty name, an absolute name (a leading "/" or "\", or a drive prefix such as "C:")
// and a name with a ".." component. An empty folder gives the name itself (the current folder).
std::string ConfinedPath(std::string_view folder, std::string_view name);

}  // namespace tkz::platform
