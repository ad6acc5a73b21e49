// Starting and waiting for the programs under test on POSIX: posix_spawn with the output files opened
// for the child, waitpid.
#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

namespace corvantis::e2e {

namespace {

// The pointers refer into the strings of `store`, so `store` must outlive them and stay unchanged.
// The final nullptr ends the array, as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& store) {
  std::vector<char*> p;
  for (auto& s : store) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const Env& env,
            const std::string& outPath, const std::string& errPath) {
  // argv[0] is `exe` itself, and posix_spawn (not posix_spawnp) also takes it as the path, so no
  // PATH search happens.
  std::vector<std::string> argStore = {exe};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = SpawnEnvironment(env);
  std::vector<char*> argv = Pointers(argStore), envp = Pointers(envStore);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child only: descriptors 1 and 2 become the two files, created or
  // truncated, with mode 0644.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, so that number is what the
  // failure reports.
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << exe << ": " << spawned;
    return -1;
  }
  return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  // A pid of 0 or less, such as Spawn's -1, gives -1 without calling waitpid, which would
  // otherwise wait for other children.
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child still runs, so the deadline is checked every
    // 2 ms.
    const pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The blocking waitpid after SIGKILL reaps the child, so no zombie is left.
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace corvantis::e2e
