// The process-wide pseudo-random generator used to spread back-off delays.
//
// One generator per process, created on first use and never destroyed (a detached task may draw from it
// during process exit). Each entry point seeds it once at start with SeedFromClock() (the current time
// in whole seconds); until then it runs from a fixed seed. Tests may replace the source of draws.
// All functions are safe from any task.
#pragma once

#include <cstdint>
#include <functional>

namespace corvantis::timeout {

// A uniform draw from [0, n); n must be positive.
int64_t RandInt63n(int64_t n);

// Seeds the generator with `seed`, dropping any replacement installed by a test.
void Seed(uint64_t seed);
// Seeds the generator from the current wall-clock time in whole seconds.
void SeedFromClock();

namespace testing {
// Replaces the source of draws: RandInt63n(n) returns source(n), which must lie in [0, n). Only for
// tests; Restore() (or Seed) brings the generator back.
void ReplaceSource(std::function<int64_t(int64_t n)> source);
void Restore();
}  // namespace testing

}  // namespace corvantis::timeout
