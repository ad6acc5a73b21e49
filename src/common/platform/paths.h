// Lexical path handling with the platform's separator. Nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::platform {

inline constexpr char kPathSeparator = '/';

// The log file paths that the usage text of both programs gives as examples: this platform's own form.
#if defined(_WIN32)
inline constexpr std::string_view kLogFileExamples =
    "'/var/log/corvantis-agent.log' or 'C:\\logs\\corvantis-agent.log'";
#else
inline constexpr std::string_view kLogFileExamples = "'/var/log/corvantis-agent.log'";
#endif

// True for a separator of this platform.
bool IsPathSeparator(char c);
// True when `path` is absolute.
bool IsAbsPath(std::string_view path);

// The shortest path naming the same place by lexical processing alone: repeated separators become one,
// "." elements go, ".." elements cancel the element before them (and vanish at the root), and no
// trailing separator remains. An empty result becomes ".".
std::string CleanPath(std::string_view path);
// The non-empty elements joined with the separator and cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// The last element of the path, trailing separators ignored; "." for an empty path, "/" for the root.
std::string BaseName(std::string_view path);
// All but the last element, cleaned; "." when there is no separator.
std::string DirName(std::string_view path);
// True when cleaned `path` lies strictly below cleaned `dir` (the directory itself does not count).
bool IsStrictlyWithin(std::string_view dir, std::string_view path);

}  // namespace corvantis::platform
