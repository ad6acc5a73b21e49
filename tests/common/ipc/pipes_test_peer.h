// Lets tests look at the pipe ends a Pipes holds, which its public interface keeps to itself so that
// every write goes through Send's lock.
#pragma once

#include <memory>

#include "common/ipc/pipes.h"
#include "common/platform/descriptors.h"

namespace corvantis::ipc {

class PipesTestPeer {
 public:
  static const std::shared_ptr<platform::PipeEnd>& Read(const Pipes& p) { return p.Read; }
  static const std::shared_ptr<platform::PipeEnd>& Write(const Pipes& p) { return p.Write; }
};

}  // namespace corvantis::ipc
