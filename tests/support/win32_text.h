// For the Windows sides of the test helpers: UTF-8 to the wide characters of the system's calls (a
// command line comes from platform::CommandLineOf). Only *_win32.cpp files of the tests include it (it
// needs <windows.h> before it).
#pragma once

#include <string>

namespace corvantis::testsupport::win32 {

inline std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace corvantis::testsupport::win32
