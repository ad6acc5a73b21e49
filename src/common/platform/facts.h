// Facts about the platform this build runs on: the operating system and architecture names that the
// agent reports when it checks in and requires of every module manifest, and the suffix of executable
// file names. Constants only; safe everywhere.
#pragma once

#include <string_view>

namespace corvantis::platform {

#if defined(_WIN32)
inline constexpr std::string_view kOs = "windows";
inline constexpr std::string_view kExeSuffix = ".exe";
#elif defined(__linux__)
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kExeSuffix = "";
#else
#error "unsupported operating system"
#endif

// Architecture names as the module builds name them.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
#error "unsupported architecture"
#endif

}  // namespace corvantis::platform
