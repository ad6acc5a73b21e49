// The Windows side of processes.h: the tool-help snapshots for children and threads, the handle count
// for descriptors, and a named event object for the nudge.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>
// The C library's descriptor table.
#include <io.h>

#include <string>

#include "common/platform/process.h"
#include "support/processes.h"
#include "support/win32_text.h"

namespace corvantis::testsupport {

namespace {

using win32::Wide;

// The event a test sets to nudge process `pid`; local to the session, as the tests and their modules
// are.
std::wstring NudgeName(DWORD pid) { return L"Local\\corvantis-test-nudge-" + std::to_wstring(pid); }

HANDLE nudgeEvent = nullptr;  // set once by ArmNudge, before anything reads it

BOOL WINAPI IgnoreEvent(DWORD) { return TRUE; }

}  // namespace

std::vector<int> ChildProcesses() {
  std::vector<int> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID == self && e.th32ProcessID != self)
      out.push_back(static_cast<int>(e.th32ProcessID));
  }
  CloseHandle(snap);
  return out;
}

int OpenDescriptorCount() {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> out;
  for (int fd = 0; fd < 1024; ++fd) {
    if (_get_osfhandle(fd) != -1) out.push_back(fd);
  }
  return out;
}

int ThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  return n;
}

bool KillProcess(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool killed = TerminateProcess(h, 1) != 0;
  CloseHandle(h);
  return killed;
}

bool Nudge(int pid) {
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, NudgeName(static_cast<DWORD>(pid)).c_str());
  if (h == nullptr) return false;
  const bool set = SetEvent(h) != 0;
  CloseHandle(h);
  return set;
}

void ArmNudge() { nudgeEvent = CreateEventW(nullptr, TRUE, FALSE, NudgeName(GetCurrentProcessId()).c_str()); }

bool Nudged() { return nudgeEvent != nullptr && WaitForSingleObject(nudgeEvent, 0) == WAIT_OBJECT_0; }

// The module leads a console process group of its own, which Ctrl+Break reaches.
void IgnoreTerminate() { SetConsoleCtrlHandler(IgnoreEvent, TRUE); }

// The grandchild inherits the module's standard output and nothing else; started into the module's Job
// object, unless it asks to break away from it, which that job does not allow.
int StartLingering(bool leaveGroup, const std::string& self, const std::vector<std::string>& args) {
  std::wstring line = Wide(platform::CommandLineOf(self, args));

  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &out, 0,
                       TRUE, DUPLICATE_SAME_ACCESS)) {
    return 0;
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string listBuf(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  int pid = 0;
  if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out, sizeof out, nullptr,
                                  nullptr)) {
      STARTUPINFOEXW si{};
      si.StartupInfo.cb = sizeof si;
      si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      si.StartupInfo.hStdOutput = out;
      si.lpAttributeList = list;
      PROCESS_INFORMATION pi{};
      const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (leaveGroup ? CREATE_BREAKAWAY_FROM_JOB : 0);
      if (CreateProcessW(Wide(self).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                         &si.StartupInfo, &pi)) {
        pid = static_cast<int>(pi.dwProcessId);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
      }
    }
    DeleteProcThreadAttributeList(list);
  }
  CloseHandle(out);
  return pid;
}

void Linger() {
  Sleep(20'000);
  ExitProcess(0);
}

}  // namespace corvantis::testsupport
