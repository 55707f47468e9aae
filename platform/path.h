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

}  // namespace tkz::platform
