#include "common/platform/process.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/platform/posix_calls.h"
#include "common/sync/mutex.h"

extern char** environ;

namespace corvantis::platform {
namespace {

// How often a start refused for a program open for writing elsewhere is tried again, 1 ms apart.
constexpr int kBusyProgramTries = 100;

// Spawn attributes and file actions, released on every path out of Start.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

ExitState FromWaitStatus(int status) {
  ExitState s;
  if (WIFEXITED(status)) {
    s.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.Signal = WTERMSIG(status);
  }
  return s;
}

// The facts in the text of /proc/PID/stat. The command name in parentheses may hold anything, also
// spaces and parentheses: the fields after it follow its last closing parenthesis.
std::optional<ProcessFacts> ParseStat(int pid, std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string rest(stat.substr(close + 1));
  char state = 0;
  long parent = 0, group = 0;
  unsigned long long start = 0;
  // state, parent, group, session, terminal, its group, flags, 4 fault counts, 4 times, priority, nice,
  // threads, an unused field, then the start time (field 22).
  if (std::sscanf(rest.c_str(),
                  " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &parent, &group, &start) != 4)
    return std::nullopt;
  return ProcessFacts{.Pid = pid,
                      .Parent = static_cast<int>(parent),
                      .Group = static_cast<int>(group),
                      .StartTicks = start,
                      .Ended = state == 'Z' || state == 'X'};
}

// The text of /proc/PID/stat, or "" when the process does not exist.
std::string ReadStat(int pid) {
  auto fd = posix::Open(fmt::format("/proc/{}/stat", pid), O_RDONLY);
  if (!fd) return "";
  std::string text(1024, '\0');
  ssize_t n;
  do {
    n = ::read(*fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(*fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Every process there is now, as far as /proc tells while it changes underneath.
std::vector<ProcessFacts> AllProcesses() {
  std::vector<ProcessFacts> all;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return all;
  for (const dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (auto facts = ParseStat(static_cast<int>(pid), ReadStat(static_cast<int>(pid)))) all.push_back(*facts);
  }
  closedir(proc);
  return all;
}

// Whether a process other than `leader` belongs to the process group `leader` leads. A group whose only
// member is its ended, unreaped leader still takes signals without an error, so that cannot tell.
bool GroupHasOthers(pid_t leader) {
  for (const ProcessFacts& p : AllProcesses()) {
    if (p.Pid != leader && p.Group == leader && !p.Ended) return true;
  }
  return false;
}

}  // namespace

std::string ExitState::String() const {
  if (Signal == 0) return fmt::format("exit status {}", Code);
  const char* name = sigdescr_np(Signal);
  std::string text = name ? name : fmt::format("signal {}", Signal);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

std::expected<std::unique_ptr<Process>, Error> Process::Start(const ProcessOptions& options) {
  // A path with a NUL in it would name a different file to the system than to the caller.
  if (options.Path.find('\0') != std::string::npos) return Fail(PathError("start", options.Path, EINVAL));
  SpawnSetup setup;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.OwnGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);
  // A descriptor that already is the standard stream is inherited as it is (it is not close-on-exec).
  if (rc == 0 && options.Stdin != kStdinFd)
    rc = posix_spawn_file_actions_adddup2(&setup.actions, options.Stdin, kStdinFd);
  if (rc == 0 && options.Stdout != kStdoutFd) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, options.Stdout, kStdoutFd);
  }
  if (rc != 0) return Fail(PathError("start", options.Path, rc));

  std::vector<char*> argv;
  argv.reserve(options.Args.size() + 2);
  argv.push_back(const_cast<char*>(options.Path.c_str()));
  for (const std::string& a : options.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // A program written moments ago can still be open for writing in a child that another task is starting
  // at the same instant (it holds a copy of every descriptor until its own exec): the system then refuses
  // to run it (ETXTBSY) for that instant. Try again for a short while before calling it a failure.
  for (int attempt = 0;; ++attempt) {
    rc = posix_spawn(&pid, options.Path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != ETXTBSY || attempt == kBusyProgramTries) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (rc != 0) return Fail(PathError("start", options.Path, rc));
  std::unique_ptr<Process> process(new Process(pid, options.OwnGroup));
  // Nobody can have reaped the child yet, so the id still names it. Without the call (an old kernel, a
  // filter that refuses it) waits for its end look now and then instead.
  const long endFd = ::syscall(SYS_pidfd_open, pid, 0);
  process->endFd_ = endFd >= 0 ? static_cast<int>(endFd) : -1;
  return process;
}

std::expected<ExitState, Error> Process::Wait() {
  {
    sync::MutexLock lock(mu_);
    cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return result_.has_value() || !waiting_; });
    if (result_) return *result_;
    waiting_ = true;
  }
  // Wait without reaping, so the process id stays ours until Kill can no longer be called for it.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int waitErr = rc != 0 ? errno : 0;
  sync::MutexLock lock(mu_);
  waiting_ = false;
  if (waitErr != 0) {
    result_ = std::unexpected(posix::SysError("wait", waitErr));
  } else {
    reapHaveLock();
  }
  cv_.notify_all();
  return *result_;
}

std::optional<std::expected<ExitState, Error>> Process::TryWait() {
  sync::MutexLock lock(mu_);
  if (result_) return *result_;
  if (waiting_) return std::nullopt;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    result_ = std::unexpected(posix::SysError("wait", errno));
  } else if (info.si_pid == 0) {
    return std::nullopt;  // still running
  } else {
    reapHaveLock();
  }
  cv_.notify_all();
  return *result_;
}

bool Process::KilledLeftovers() const {
  sync::MutexLock lock(mu_);
  return killedLeftovers_;
}

void Process::reapHaveLock() {
  // The ended child still holds its id, so the group id cannot have been handed to anyone else.
  if (ownGroup_) {
    killedLeftovers_ = GroupHasOthers(pid_);
    (void)::kill(-pid_, SIGKILL);  // also when the look found nothing: one may have started since
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    result_ = std::unexpected(posix::SysError("wait", errno));
  } else {
    result_ = FromWaitStatus(status);
  }
}

Status Process::Kill() { return sendSignal(SIGKILL); }

Status Process::Terminate() { return sendSignal(SIGTERM); }

Status Process::sendSignal(int sig) {
  sync::MutexLock lock(mu_);
  if (result_) return Fail("process already finished");
  if (::kill(pid_, sig) != 0) return Fail(posix::SysError("kill", errno));
  return {};
}

Process::~Process() {
  CloseFd(endFd_);
  sync::MutexLock lock(mu_);
  if (result_) return;
  ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

int CurrentPid() { return static_cast<int>(getpid()); }

bool ProcessExists(int pid) {
  if (pid <= 0) return false;  // 0 and negative ids name process groups, never one process
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Status SendTerminate(int pid) {
  if (pid <= 0) return Fail(posix::SysError("kill", ESRCH));  // never a process group
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return Fail(posix::SysError("kill", errno));
  return {};
}

std::expected<std::string, Error> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) == buf.size())
    return Fail(PathError("readlink", "/proc/self/exe", ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

namespace {
// Set by TerminateWhenParentDies, before any task exists.
bool watchingParent = false;
}  // namespace

void TerminateWhenParentDies(int parent) {
  if (getppid() != static_cast<pid_t>(parent)) {
    raise(SIGTERM);
    return;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
  watchingParent = true;
  // The parent may have died between the look and the request: then no signal would ever come.
  if (getppid() != static_cast<pid_t>(parent)) raise(SIGTERM);
}

std::optional<ProcessFacts> ReadProcessFacts(int pid) {
  if (pid <= 0) return std::nullopt;
  return ParseStat(pid, ReadStat(pid));
}

std::vector<int> KillRecordedGroup(const ProcessRecord& record) {
  std::vector<int> killed;
  if (record.Pid <= 0 || record.Group <= 0 || record.StartTicks == 0) return killed;
  const pid_t self = getpid();
  const pid_t ownGroup = getpgrp();
  if (record.Pid == self || record.Group == ownGroup) return killed;
  const std::vector<ProcessFacts> all = AllProcesses();
  bool recordedRuns = false, groupIdTaken = false;
  for (const ProcessFacts& p : all) {
    if (p.Pid == record.Pid && p.StartTicks == record.StartTicks) recordedRuns = true;
    if (p.Pid == record.Group) groupIdTaken = true;
  }
  for (const ProcessFacts& p : all) {
    if (p.Ended || p.Pid == self) continue;
    const bool isRecorded = p.Pid == record.Pid && p.StartTicks == record.StartTicks;
    // With the recorded process alive the group is still the one it was in; without it, only while no
    // process holds the group's id can the group's members be the recorded group's.
    const bool ofItsGroup =
        p.Group == record.Group && p.StartTicks >= record.StartTicks && (recordedRuns ? true : !groupIdTaken);
    if (isRecorded || ofItsGroup) {
      if (::kill(static_cast<pid_t>(p.Pid), SIGKILL) == 0) killed.push_back(p.Pid);
    }
  }
  return killed;
}

Status BecomeChildSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Fail(posix::SysError("prctl", errno));
  return {};
}

void WaitReapingOrphans(int pid) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;  // no child at all: nothing to wait for
    }
    if (info.si_pid == static_cast<pid_t>(pid)) return;
    int status;
    while (waitpid(info.si_pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

int KillAdoptedProcesses() {
  const pid_t self = getpid();
  const pid_t ownGroup = getpgrp();
  int killed = 0;
  // Each round kills and reaps the children there are; a killed group member whose parent dies with
  // it is handed over and found by the next round. The bound only guards against a fork bomb.
  for (int round = 0; round < 100; ++round) {
    std::vector<ProcessFacts> children;
    for (const ProcessFacts& p : AllProcesses()) {
      if (p.Parent == self) children.push_back(p);
    }
    if (children.empty()) break;
    for (const ProcessFacts& c : children) {
      if (c.Group > 0 && c.Group != ownGroup) (void)::kill(-static_cast<pid_t>(c.Group), SIGKILL);
      if (!c.Ended) {
        (void)::kill(static_cast<pid_t>(c.Pid), SIGKILL);
        ++killed;
      }
    }
    for (const ProcessFacts& c : children) {
      int status;
      while (waitpid(static_cast<pid_t>(c.Pid), &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return killed;
}

DescriptorLimit RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  DescriptorLimit out{.Before = limit.rlim_cur, .After = limit.rlim_cur, .Hard = limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return out;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) out.After = raised.rlim_cur;
  return out;
}

void SetCurrentThreadName(std::string_view name) {
  std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  for (const dirent* entry = readdir(tasks); entry != nullptr; entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    auto fd = posix::Open(fmt::format("/proc/self/task/{}/comm", entry->d_name), O_RDONLY);
    if (!fd) continue;  // the thread has just ended
    char buf[64];
    ssize_t n;
    do {
      n = ::read(*fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(*fd);
    std::string name(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  closedir(tasks);
  return names;
}

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    text += '\n';
    text += names ? names[i] : "?";
  }
  std::free(names);
  return text;
}

bool WatchingParent() { return watchingParent; }

void LimitAllocatorPools(int pools) { (void)mallopt(M_ARENA_MAX, pools); }

namespace {

// Under a sanitizer every allocation goes to the sanitizer's own allocator: the C library's pools are
// never set up, and walking them (malloc_trim) would crash.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

}  // namespace

void ReleaseFreeMemory() {
  if constexpr (!kSanitizerAllocator) (void)malloc_trim(0);
}

}  // namespace corvantis::platform
