/*
 * Builds paths with "/" and takes them apart at either "/" or "\"; ConfinedPath checks a name's
 * parts with SplitPath and then joins it with JoinPath, which shares AppendSeparator with
 * WithTrailingSeparator.
 */
#include "platform/path.h"

#include <cctype>

namespace tkz::platform {

namespace {
std::string_view::size_type LastSeparator(std::string_view path) { return path.find_last_of("/\\"); }
}  // namespace

bool EndsWithSeparator(std::string_view path) { return !path.empty() && IsPathSeparator(path.back()); }

void AppendSeparator(std::string& path) {
  // Because an empty path is left alone, a missing folder never becomes "/", and a path ending in
  // "\" gets no second separator.
  if (!path.empty() && !EndsWithSeparator(path)) path += kPathSeparator;
}

std::string WithTrailingSeparator(std::string_view path) {
  std::string result(path);
  AppendSeparator(result);
  return result;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string result(folder);
  AppendSeparator(result);
  result += name;
  return result;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string_view::size_type start = 0;
  // The "<=" lets the text after the last separator be read: for "a//b" the parts are "a" (end 1),
  // nothing (end 2), then "b" (end 4), and start 5 ends the loop.
  while (start <= path.size()) {
    std::string_view::size_type end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string DirectoryOf(std::string_view path) {
  const auto separator = LastSeparator(path);
  if (separator == std::string_view::npos) return {};
  if (separator == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, separator));
}

std::string FileNameOf(std::string_view path) {
  const auto separator = LastSeparator(path);
  if (separator == std::string_view::npos) return std::string(path);
  return std::string(path.substr(separator + 1));
}

std::string ConfinedPath(std::string_view folder, std::string_view name) {
  if (name.empty() || IsPathSeparator(name.front())) return {};
  // Any letter followed by ":" counts as a drive prefix, so "C:x" is refused.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])) != 0) return {};
  for (const std::string& part : SplitPath(name)) {
    if (part == "..") return {};
  }
  return JoinPath(folder, name);
}

}  // namespace tkz::platform
