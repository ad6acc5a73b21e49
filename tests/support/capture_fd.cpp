#include "support/capture_fd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

namespace corvantis::testsupport {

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

std::string CaptureFd::Text() const {
  std::fflush(nullptr);
  return ReadFile(path_);
}

}  // namespace corvantis::testsupport
