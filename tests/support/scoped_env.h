// Sets (or, with nullptr, unsets) one environment variable for the life of the object and restores the
// previous state afterwards: for the proxy and EC2 metadata variables the test servers stand in for.
// It goes through the platform layer, where the code under test reads the environment too (on Windows
// the C library's copy of it is another). Tests that use it must not run other threads that read the
// environment meanwhile.
#pragma once

#include <optional>
#include <string>

namespace corvantis::testsupport {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;  // nothing when it was not set
};

}  // namespace corvantis::testsupport
