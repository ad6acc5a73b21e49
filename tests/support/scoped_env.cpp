#include "support/scoped_env.h"

#include <stdexcept>

#include "common/platform/environment.h"

namespace corvantis::testsupport {

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // An entry set to the empty text is set all the same: it is restored as it was.
  for (const std::string& e : platform::EnvironmentEntries()) {
    if (e.size() > name_.size() && e.starts_with(name_) && e[name_.size()] == '=') {
      old_ = e.substr(name_.size() + 1);
      break;
    }
  }
  const Status set = value ? platform::SetEnv(name_, value) : platform::UnsetEnv(name_);
  if (!set) throw std::runtime_error(set.error().text());
}

ScopedEnv::~ScopedEnv() {
  // A destructor has nobody to tell of a failure; the next test's own setting shows it.
  (void)(old_ ? platform::SetEnv(name_, *old_) : platform::UnsetEnv(name_));
}

}  // namespace corvantis::testsupport
