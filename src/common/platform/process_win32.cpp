// Processes on Windows. A child is started with CreateProcessW: its standard input and output are the
// handles behind the descriptors it is given, its standard error is this process's, and those three are
// the only handles it inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST names them; every handle this layer
// creates is non-inheritable besides). Each child leads a console process group of its own, so Terminate
// can send it Ctrl+Break, its request to stop.
//
// OwnGroup: the child runs in a Job object of its own with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, which
// stands for the process group: whatever it starts joins the job, what is left of the job when the child
// has ended is killed, and the system kills the whole job when its last handle closes, so nothing it
// started outlives this process either.
//
// Windows has no signals: a child this layer killed (TerminateProcess with the layer's own exit code, by
// Kill, by the end of a recorded group or of a Job) reports SIGKILL, as on POSIX, and any other end its
// exit code.
#include "common/platform/process.h"

#include <fmt/format.h>
#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "common/platform/signals.h"
#include "common/platform/win32_calls.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

namespace corvantis::platform {

namespace {

// The exit code of a process this layer killed.
constexpr UINT kKilledExitCode = 0x4B1Lu;  // "kill"

// One argument as the C library of the child splits its command line: quoted when it holds a space, a
// tab or a quote (or is empty), with backslashes doubled before a quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// An inheritable copy of `h` for the child, or nothing when `h` is not a handle.
win32::OwnedHandle InheritableCopy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return win32::OwnedHandle(copy);
}

uint64_t Ticks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The creation time of process `pid` in 100 ns steps, and whether it has ended; nothing when it cannot be
// opened.
struct Looked {
  uint64_t start = 0;
  bool ended = false;
};
std::optional<Looked> LookAt(DWORD pid) {
  win32::OwnedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  DWORD code = 0;
  const bool ended = GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE;
  return Looked{Ticks(created), ended};
}

struct Entry {
  DWORD pid;
  DWORD parent;
};
std::vector<Entry> Snapshot() {
  std::vector<Entry> all;
  win32::OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return all;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
    all.push_back({e.th32ProcessID, e.th32ParentProcessID});
  }
  return all;
}

bool KillPid(DWORD pid) {
  win32::OwnedHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return h.valid() && TerminateProcess(h.get(), kKilledExitCode);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case 9:
      return "killed";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

std::string ExitState::String() const {
  if (Signal == 0) return fmt::format("exit status {}", Code);
  return "signal: " + SignalText(Signal);
}

std::string CommandLineOf(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  AppendQuoted(line, win32::Wide(program));
  for (const std::string& a : args) {
    line += L' ';
    AppendQuoted(line, win32::Wide(a));
  }
  return win32::Narrow(line);
}

std::expected<std::unique_ptr<Process>, Error> Process::Start(const ProcessOptions& options) {
  if (options.Path.find('\0') != std::string::npos) return Fail(PathError("start", options.Path, EINVAL));
  const std::wstring path = win32::Wide(options.Path);
  // CreateProcessW would search the path and add ".exe"; POSIX starts exactly the named file.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return Fail(win32::PathError("start", options.Path, GetLastError()));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(PathError("start", options.Path, EACCES));

  std::wstring line = win32::Wide(CommandLineOf(options.Path, options.Args));

  win32::OwnedHandle in = InheritableCopy(win32::HandleOf(options.Stdin));
  win32::OwnedHandle out = InheritableCopy(win32::HandleOf(options.Stdout));
  win32::OwnedHandle err = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  std::vector<HANDLE> inherit;
  for (const win32::OwnedHandle* h : {&in, &out, &err}) {
    if (h->valid()) inherit.push_back(h->get());
  }

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> listBuf(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return Fail(win32::PathError("start", options.Path, GetLastError()));
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListGuard() { DeleteProcThreadAttributeList(l); }
  } guard{list};
  if (!inherit.empty() &&
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail(win32::PathError("start", options.Path, GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = list;

  win32::OwnedHandle job;
  if (options.OwnGroup) {
    job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return Fail(win32::PathError("start", options.Path, GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return Fail(win32::PathError("start", options.Path, GetLastError()));
    }
  }

  // Started suspended so that it is in its job before it can start anything.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                      (options.OwnGroup ? CREATE_SUSPENDED : 0);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, !inherit.empty(), flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return Fail(win32::PathError("start", options.Path, GetLastError()));
  }
  win32::OwnedHandle process(pi.hProcess);
  win32::OwnedHandle thread(pi.hThread);
  if (options.OwnGroup) {
    if (!AssignProcessToJobObject(job.get(), process.get())) {
      const DWORD code = GetLastError();
      TerminateProcess(process.get(), kKilledExitCode);
      WaitForSingleObject(process.get(), INFINITE);
      return Fail(win32::PathError("start", options.Path, code));
    }
    ResumeThread(thread.get());
  }
  return std::unique_ptr<Process>(
      new Process(static_cast<int>(pi.dwProcessId), options.OwnGroup, process.release(), job.release()));
}

std::expected<ExitState, Error> Process::Wait() {
  {
    sync::MutexLock lock(mu_);
    if (result_) return *result_;
  }
  // Any number of tasks may wait on the process handle at once; the first to take the lock after it
  // records the result.
  const DWORD rc = WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  sync::MutexLock lock(mu_);
  if (!result_) {
    if (rc != WAIT_OBJECT_0) {
      result_ = std::unexpected(win32::SysError("wait", GetLastError()));
    } else {
      reapHaveLock();
    }
  }
  cv_.notify_all();
  return *result_;
}

std::optional<std::expected<ExitState, Error>> Process::TryWait() {
  sync::MutexLock lock(mu_);
  if (result_) return *result_;
  if (WaitForSingleObject(static_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) return std::nullopt;
  reapHaveLock();
  cv_.notify_all();
  return *result_;
}

bool Process::KilledLeftovers() const {
  sync::MutexLock lock(mu_);
  return killedLeftovers_;
}

void Process::reapHaveLock() {
  if (job_ != nullptr) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (QueryInformationJobObject(static_cast<HANDLE>(job_), JobObjectBasicAccountingInformation, &info,
                                  sizeof info, nullptr)) {
      killedLeftovers_ = info.ActiveProcesses > 0;
    }
    // Also when the look found nothing: one may have started since.
    TerminateJobObject(static_cast<HANDLE>(job_), kKilledExitCode);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(handle_), &code)) {
    result_ = std::unexpected(win32::SysError("wait", GetLastError()));
    return;
  }
  ExitState s;
  // This layer kills with its own exit code, from whichever task or process (Kill, a recorded group's
  // end, a Job's): a child that ended so was killed, as SIGKILL reports it on POSIX.
  if (code == kKilledExitCode) {
    s.Signal = 9;
  } else {
    s.Code = static_cast<int>(code);
  }
  result_ = s;
}

Status Process::Kill() { return sendSignal(9); }
Status Process::Terminate() { return sendSignal(SIGTERM); }

Status Process::sendSignal(int sig) {
  sync::MutexLock lock(mu_);
  if (result_) return Fail("process already finished");
  if (sig == SIGTERM) {
    // The request waits in the child's terminate event until the child routes its shutdown signals
    // (at once when it does already), as a blocked signal waits on POSIX. The event is created here if
    // the child has not yet, and held until the child is reaped, so its name cannot reach a later
    // process with the same id.
    if (terminateEvent_ == nullptr) {
      terminateEvent_ =
          CreateEventW(nullptr, FALSE, FALSE, win32::TerminateEventName(static_cast<DWORD>(pid_)).c_str());
    }
    const bool requested = terminateEvent_ != nullptr && SetEvent(static_cast<HANDLE>(terminateEvent_));
    const DWORD eventError = requested ? 0 : GetLastError();
    // A child that watches console events only: it leads its own console process group, which
    // Ctrl+Break reaches when the two share a console.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_)) && !requested) {
      return Fail(win32::SysError("kill", eventError));
    }
    return {};
  }
  if (!TerminateProcess(static_cast<HANDLE>(handle_), kKilledExitCode)) {
    // A process that has just ended cannot be terminated any more: that is not a failure.
    if (WaitForSingleObject(static_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) {
      return Fail(win32::SysError("kill", GetLastError()));
    }
  }
  return {};
}

Process::~Process() {
  sync::MutexLock lock(mu_);
  if (!result_) {
    TerminateProcess(static_cast<HANDLE>(handle_), kKilledExitCode);
    WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  }
  if (job_ != nullptr) CloseHandle(static_cast<HANDLE>(job_));  // kills whatever is left in the job
  if (terminateEvent_ != nullptr) CloseHandle(static_cast<HANDLE>(terminateEvent_));
  CloseHandle(static_cast<HANDLE>(handle_));
}

int CurrentPid() { return static_cast<int>(GetCurrentProcessId()); }

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  win32::OwnedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

Status SendTerminate(int pid) {
  if (pid <= 0) return Fail(Error("kill: " + ErrnoText(ESRCH), ErrorKind::kGeneric, ESRCH));
  win32::OwnedHandle event(
      OpenEventW(EVENT_MODIFY_STATE, FALSE, win32::TerminateEventName(static_cast<DWORD>(pid)).c_str()));
  if (event.valid() && SetEvent(event.get())) return {};
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))) {
    return Fail(win32::SysError("kill", GetLastError()));
  }
  return {};
}

std::expected<std::string, Error> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win32::SysError("GetModuleFileName", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {
bool watchingParent = false;

// The id of this process's parent as the system recorded it at the start.
DWORD ParentId() {
  const DWORD self = GetCurrentProcessId();
  for (const Entry& e : Snapshot()) {
    if (e.pid == self) return e.parent;
  }
  return 0;
}
}  // namespace

void TerminateWhenParentDies(int parent) {
  // A handle to the parent, taken while it is known to be ours: its death signals it, and an id reused
  // since cannot be mistaken for it.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(parent));
  if (ParentId() != static_cast<DWORD>(parent) || h == nullptr ||
      WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    if (h != nullptr) CloseHandle(h);
    RaiseShutdownSignal(ShutdownSignal::kTerminate);
    return;
  }
  watchingParent = true;
  std::thread([h] {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    RaiseShutdownSignal(ShutdownSignal::kTerminate);
  }).detach();
}

std::optional<ProcessFacts> ReadProcessFacts(int pid) {
  if (pid <= 0) return std::nullopt;
  for (const Entry& e : Snapshot()) {
    if (e.pid != static_cast<DWORD>(pid)) continue;
    auto looked = LookAt(e.pid);
    if (!looked) return std::nullopt;
    // Every process leads a group of its own: the Job objects hold what belongs together.
    return ProcessFacts{.Pid = pid,
                        .Parent = static_cast<int>(e.parent),
                        .Group = pid,
                        .StartTicks = looked->start,
                        .Ended = looked->ended};
  }
  return std::nullopt;
}

// The recorded process when it still runs with its start time, and every process below it that started
// no earlier, found through the parent ids.
std::vector<int> KillRecordedGroup(const ProcessRecord& record) {
  std::vector<int> killed;
  if (record.Pid <= 0 || record.StartTicks == 0 || record.Pid == CurrentPid()) return killed;
  const std::vector<Entry> all = Snapshot();
  std::vector<DWORD> roots{static_cast<DWORD>(record.Pid)};
  const auto recorded = LookAt(static_cast<DWORD>(record.Pid));
  const bool recordedRuns = recorded && recorded->start == record.StartTicks;
  // Another process has the id now (a later or an earlier one): what it started is not the record's.
  if (!recordedRuns && (recorded || ProcessExists(record.Pid))) return killed;
  for (size_t i = 0; i < roots.size(); ++i) {
    for (const Entry& e : all) {
      if (e.parent != roots[i] || e.pid == GetCurrentProcessId()) continue;
      auto looked = LookAt(e.pid);
      if (looked && looked->start >= record.StartTicks) roots.push_back(e.pid);
    }
  }
  for (DWORD pid : roots) {
    if (pid == static_cast<DWORD>(record.Pid) && !recordedRuns) continue;
    if (KillPid(pid)) killed.push_back(static_cast<int>(pid));
  }
  return killed;
}

// Orphans are not handed on to another process on Windows; each module's Job object holds what it
// started instead.
Status BecomeChildSubreaper() { return {}; }

void WaitReapingOrphans(int pid) {
  win32::OwnedHandle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (h.valid()) WaitForSingleObject(h.get(), INFINITE);
}

int KillAdoptedProcesses() { return 0; }

DescriptorLimit RaiseDescriptorLimit() {
  // The C library's descriptor table; its hard limit is fixed at 8192.
  constexpr uint64_t kHard = 8192;
  DescriptorLimit out{.Before = static_cast<uint64_t>(_getmaxstdio()), .After = 0, .Hard = kHard};
  out.After = out.Before;
  if (out.Before < kHard && _setmaxstdio(static_cast<int>(kHard)) != -1) out.After = kHard;
  return out;
}

void SetCurrentThreadName(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const SetDescription set = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (set != nullptr) set(GetCurrentThread(), win32::Wide(name.substr(0, 15)).c_str());
}

namespace {

// GetThreadDescription, looked up once: older systems lack it (null then).
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
GetDescription ThreadDescriptionCall() {
  static const GetDescription get = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<GetDescription>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")))
                  : nullptr;
  }();
  return get;
}

}  // namespace

std::string CurrentThreadName() {
  const GetDescription get = ThreadDescriptionCall();
  PWSTR name = nullptr;
  if (get == nullptr || FAILED(get(GetCurrentThread(), &name)) || name == nullptr) return "";
  std::string text = win32::Narrow(name);
  LocalFree(name);
  return text;
}

std::vector<std::string> ThreadNames() {
  const GetDescription get = ThreadDescriptionCall();
  std::vector<std::string> names;
  win32::OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap.valid()) return names;
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap.get(), &e); more; more = Thread32Next(snap.get(), &e)) {
    if (e.th32OwnerProcessID != self) continue;
    win32::OwnedHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID));
    if (!thread.valid()) continue;  // the thread has just ended
    PWSTR name = nullptr;
    std::string text;
    if (get != nullptr && SUCCEEDED(get(thread.get(), &name)) && name != nullptr) {
      text = win32::Narrow(name);
      LocalFree(name);
    }
    names.push_back(std::move(text));
  }
  return names;
}

std::string StackTrace() {
  void* frames[64];
  const USHORT n = CaptureStackBackTrace(1, 64, frames, nullptr);
  std::string text;
  for (USHORT i = 0; i < n; ++i) text += fmt::format("\n{}", frames[i]);
  return text;
}

bool WatchingParent() { return watchingParent; }

// The Windows heap keeps no pools per thread.
void LimitAllocatorPools(int) {}

void ReleaseFreeMemory() { (void)_heapmin(); }

}  // namespace corvantis::platform
