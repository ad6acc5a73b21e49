#include "support/capture_fd.h"

#include <fcntl.h>
#include <stdlib.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

namespace corvantis::testsupport {

#if defined(_WIN32)
// The C library's descriptors: redirecting 1 or 2 also makes the file the process's standard handle, so
// writes through the handle and children started now land in it as well.
CaptureFd::CaptureFd(int fd) : fd_(fd) {
  std::fflush(nullptr);
  TempDir* dir = new TempDir();  // kept for the capture's life, removed with it
  dir_ = dir;
  path_ = (std::filesystem::path(dir->path()) / "capture").string();
  int file = _open(path_.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY | _O_NOINHERIT, 0600);
  if (file < 0) throw std::runtime_error("open of the capture file failed");
  saved_ = _dup(fd_);
  _dup2(file, fd_);
  _close(file);
}

CaptureFd::~CaptureFd() {
  std::fflush(nullptr);
  _dup2(saved_, fd_);
  _close(saved_);
  delete static_cast<TempDir*>(dir_);
}
#else
CaptureFd::CaptureFd(int fd) : fd_(fd) {
  std::fflush(nullptr);
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvantis-capture-XXXXXX").string();
  int file = mkostemp(tmpl.data(), O_CLOEXEC);
  if (file < 0) throw std::runtime_error("mkostemp failed");
  path_ = tmpl;
  saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  dup2(file, fd_);
  close(file);
}

CaptureFd::~CaptureFd() {
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  unlink(path_.c_str());
}
#endif

std::string CaptureFd::Text() const {
  std::fflush(nullptr);
  return ReadFile(path_);
}

}  // namespace corvantis::testsupport
