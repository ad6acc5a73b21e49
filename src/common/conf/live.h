// LiveConfig: the configuration in force, shared by every task that reads it.
//
// The configuration is published as an immutable snapshot: a reader takes the current record with Load
// and keeps using that record for as long as it likes; the configuration updater publishes a newer one
// with Store. A reader therefore sees either the old record or the new one, never a mix of both, and
// nobody writes a record that another task may be reading.
//
// Thread safety: Load and Store are safe from any task at any time. Load returns null until the first
// Store.
#pragma once

#include <memory>

#include "common/conf/config.h"
#include "common/sync/mutex.h"

namespace corvantis::conf {

class LiveConfig {
 public:
  LiveConfig() = default;
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  std::shared_ptr<const Config> Load() const {
    sync::MutexLock lock(mu_);
    return current_;
  }
  void Store(std::shared_ptr<const Config> config) {
    sync::MutexLock lock(mu_);
    current_ = std::move(config);
  }

 private:
  mutable sync::Mutex mu_;  // taken alone, for the swap of one pointer
  std::shared_ptr<const Config> current_ GUARDED_BY(mu_);
};

}  // namespace corvantis::conf
