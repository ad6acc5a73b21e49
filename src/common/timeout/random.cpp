/*
 * One lazily created generator behind a mutex serves every draw; a replacement installed by a test
 * answers instead of the engine while set, and seeding removes it.
 */
#include "common/timeout/random.h"

#include <chrono>
#include <random>
#include <utility>

#include "common/sync/mutex.h"

namespace corvantis::timeout {
namespace {

struct Generator {
  sync::Mutex mu;
  // Seeded with 1, so draws repeat from run to run until Seed is called.
  std::mt19937_64 engine GUARDED_BY(mu){1};
  std::function<int64_t(int64_t)> replacement GUARDED_BY(mu);  // set only by tests
};

// Created on first use, never destroyed: detached tasks may still draw during process exit.
Generator& TheGenerator() {
  static Generator* g = new Generator();
  return *g;
}

}  // namespace

int64_t RandInt63n(int64_t n) {
  Generator& g = TheGenerator();
  sync::MutexLock lock(g.mu);
  // Checked first: while a replacement is installed, the engine's state does not advance.
  if (g.replacement) return g.replacement(n);
  // n must be positive, since the distribution's range is [0, n-1].
  return std::uniform_int_distribution<int64_t>(0, n - 1)(g.engine);
}

void Seed(uint64_t seed) {
  Generator& g = TheGenerator();
  sync::MutexLock lock(g.mu);
  g.engine.seed(seed);
  g.replacement = nullptr;
}

void SeedFromClock() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Two processes started within the same second get the same seed.
  Seed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

namespace testing {

void ReplaceSource(std::function<int64_t(int64_t n)> source) {
  Generator& g = TheGenerator();
  sync::MutexLock lock(g.mu);
  g.replacement = std::move(source);
}

void Restore() {
  Generator& g = TheGenerator();
  sync::MutexLock lock(g.mu);
  g.replacement = nullptr;
}

}  // namespace testing
}  // namespace corvantis::timeout
