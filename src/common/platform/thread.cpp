/*
 * Names the calling thread through pthread_setname_np, keeping only the first 15 bytes of the
 * name.
 */
#include "common/platform/thread.h"

#include <pthread.h>

#include <string>

namespace corvantis::platform {

void SetCurrentThreadName(std::string_view name) {
  std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace corvantis::platform
