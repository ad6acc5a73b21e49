// Which handles a child inherits on Windows: the three it is given and nothing else, even when another
// handle of this process is inheritable at the time, as the copies another task makes for the child
// it is starting are. A child that kept such a handle would hold the other child's pipe open (its
// reader would never see the end) for as long as it runs.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <chrono>

#include "common/platform/descriptors.h"
#include "common/platform/process.h"
#include "common/platform/wait.h"

namespace corvantis::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessStartTest, AChildInheritsNoHandleButTheThreeItIsGiven) {
  auto pipe = NewPipe();
  ASSERT_TRUE(pipe);
  HANDLE write = reinterpret_cast<HANDLE>(_get_osfhandle(pipe->Write->Fd()));
  ASSERT_TRUE(SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  auto child = Process::Start({.Path = TEST_CHILD, .Args = {"sleep"}});
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(pipe->Write->Close());
  // With the write end closed here, only a child that inherited it keeps the pipe open.
  auto ready = WaitReady({.Output = pipe->Read.get()}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->Output) << "the child holds the pipe open";
  if (ready->Output) {
    char c;
    auto n = pipe->Read->Read(&c, 1);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 0u);
  }
  ASSERT_TRUE((*child)->Kill());
  EXPECT_EQ((*child)->Wait()->String(), "signal: killed");
}

}  // namespace
}  // namespace corvantis::platform
