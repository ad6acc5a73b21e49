#include "common/platform/process.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvantis::platform {
namespace {

// The allocator's pools in use, as its own report lists them (one <heap> element per pool).
int AllocatorPools() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int pools = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++pools;
  }
  std::free(text);
  return pools;
}

// Eight tasks that all allocate while all of them are alive: without a limit each gets a pool of its own.
int PoolsAfterEightTasksAllocate() {
  constexpr int kTasks = 8;
  std::barrier<> alive(kTasks + 1), allocated(kTasks + 1);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      alive.arrive_and_wait();
      void* block = std::malloc(4096);
      allocated.arrive_and_wait();
      allocated.arrive_and_wait();
      std::free(block);
    });
  }
  alive.arrive_and_wait();
  allocated.arrive_and_wait();
  const int pools = AllocatorPools();
  allocated.arrive_and_wait();
  for (auto& t : tasks) t.join();
  return pools;
}

TEST(LimitAllocatorPools, TasksAllocatingAtOnceShareTheLimitedPools) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator";
#endif
  // Each case runs in a child process of its own: pools, once made, last as long as the process.
  for (int limit : {1, 2, kAllocatorPools}) {
    SCOPED_TRACE(limit);
    EXPECT_EXIT(
        {
          LimitAllocatorPools(limit);
          const int pools = PoolsAfterEightTasksAllocate();
          std::fprintf(stderr, "pools %d\n", pools);
          _exit(pools >= 1 && pools <= limit ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "pools");
  }
}

}  // namespace
}  // namespace corvantis::platform
