/*
 * Splits paths on either separator that IsPathSeparator accepts, after setting aside a
 * drive-letter volume that only a backslash platform recognises. CleanPath is the core: JoinPath,
 * DirName and IsStrictlyWithin route their results through it, so they share its rules for ".",
 * ".." and repeated separators.
 */
#include "common/platform/paths.h"

#include <vector>

namespace corvantis::platform {

namespace {

// The length of the volume name that starts `path`: "C:" on Windows, nothing on POSIX.
size_t VolumeLength(std::string_view path) {
  // With kPathSeparator '/' this branch is discarded at compile time, so every volume has length
  // 0.
  if constexpr (kPathSeparator == '\\') {
    const bool letter = path.size() >= 2 && path[1] == ':' &&
                        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (letter) return 2;
  }
  return 0;
}

}  // namespace

// Windows takes either slash; its own separator is the backslash.
bool IsPathSeparator(char c) { return c == kPathSeparator || c == '/'; }

bool IsAbsPath(std::string_view path) {
  path.remove_prefix(VolumeLength(path));
  return !path.empty() && IsPathSeparator(path.front());
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const std::string_view volume = path.substr(0, VolumeLength(path));
  path.remove_prefix(volume.size());
  if (path.empty()) return std::string(volume) + ".";
  const bool rooted = IsPathSeparator(path.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    // Skips the separator; after the last element i passes the size and the loop ends.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // ".." cancels a preceding real element. In a relative path with nothing to cancel it is kept,
    // so "a/../../b" becomes "../b"; under the root it is dropped, so "/../b" becomes "/b".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out(volume);
  if (rooted) out += kPathSeparator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kPathSeparator;
    out += parts[k];
  }
  // Nothing but the volume was written, e.g. for "a/..", so the result is ".".
  if (out.size() == volume.size()) out += '.';  // (assigning here trips a false -Wrestrict in g++ 12 at -O2)
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Only two empty parts give ""; a single non-empty part is still cleaned.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += kPathSeparator;
  joined += b;
  // Cleaning collapses the extra separators, so "a/" and "/b" give "a/b"; an absolute b does not
  // replace a.
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && IsPathSeparator(path.back())) path.remove_suffix(1);
  // A path of only separators, such as "///", is trimmed to one and names the root.
  if (path.size() == 1 && IsPathSeparator(path[0])) return std::string(1, kPathSeparator);
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string DirName(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) --i;
  // A path without any separator, such as "file", has no directory part.
  if (i == 0) return ".";
  return CleanPath(path.substr(0, i));
}

bool IsStrictlyWithin(std::string_view dir, std::string_view path) {
  std::string d = CleanPath(dir);
  std::string p = CleanPath(path);
  if (d == ".")
    return p != "." && !IsAbsPath(p) && p != ".." && !(p.starts_with("..") && IsPathSeparator(p[2]));
  // A prefix match alone would put "/ab" under "/a"; the separator check below rules that out.
  if (p.size() <= d.size() || p.compare(0, d.size(), d) != 0) return false;
  // The root already ends in a separator; any other directory needs one right after it.
  return IsPathSeparator(d.back()) || IsPathSeparator(p[d.size()]);
}

}  // namespace corvantis::platform
