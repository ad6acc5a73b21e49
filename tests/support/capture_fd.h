// Redirects a descriptor of this process (standard output, standard error) into a temporary file while
// the object lives, so a test can read what was written there.
#pragma once

#include <string>

namespace corvantis::testsupport {

class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Everything written to the descriptor so far.
  std::string Text() const;

 private:
  int fd_;
  int saved_;
  std::string path_;
  void* dir_ = nullptr;  // Windows: the temporary directory that holds the capture file
};

}  // namespace corvantis::testsupport
