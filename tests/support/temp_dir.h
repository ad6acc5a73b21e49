// A fresh directory under the system's temporary directory (or under another one given, such as a
// directory on a second file system), removed with everything in it at the end of the test, also when
// the test failed: the fixture or the test body that holds it owns it. Processes
// still running a program from it or working in it are killed first; a directory that still cannot be
// removed fails the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace corvantis::testsupport {

class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / name, as text.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// `path` with each slash turned into this platform's separator: how the system writes the paths it joins
// and cleans (with backslashes on Windows), for the texts a test expects.
std::string Native(std::string path);

// Whole contents of a file ("" when it cannot be read); writes a file whole.
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);
// How many names the file at `p` has (hard links); 0 when it cannot be looked at. The standard library
// cannot tell on Windows, where it always says 1.
uintmax_t HardLinkCount(const std::filesystem::path& p);

// Runs `body` on a thread of its own whose file-system access is checked as the unprivileged user and
// group 65534, so that permission bits bind also when the tests run as root (who may write into any
// directory). A test that does not run as root runs `body` as it is. False, with `body` not run, when
// the checks cannot be switched.
bool WithoutFilePrivileges(const std::function<void()>& body);

}  // namespace corvantis::testsupport
