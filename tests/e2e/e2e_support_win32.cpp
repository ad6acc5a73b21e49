// Starting and waiting for the programs under test on Windows: CreateProcessW with an environment block
// of its own and the output files as the child's standard output and error (the only handles it
// inherits); the process handle is kept until WaitExit.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "e2e_support.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <mutex>

#include "common/platform/process.h"
#include "support/win32_text.h"

namespace corvantis::e2e {

namespace {

using testsupport::win32::Wide;

// The handle is inheritable so the child can receive it, and the share flags let the test read the
// file while the child writes. CREATE_ALWAYS empties an existing file. A failure gives
// INVALID_HANDLE_VALUE, which Spawn checks.
HANDLE CreateOutput(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Holding each process handle keeps the exit code of an ended process readable until WaitExit
// takes it.
std::mutex mu;
std::map<int, HANDLE> started;  // guarded by mu: the handle of each process Spawn started, until WaitExit

}  // namespace

pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const Env& env,
            const std::string& outPath, const std::string& errPath) {
  std::wstring line = Wide(platform::CommandLineOf(exe, args));
  std::wstring block;
  // Each entry ends in a NUL, and one more NUL ends the block: A=1 and B=2 give A=1 NUL B=2 NUL
  // NUL, in wide characters as CREATE_UNICODE_ENVIRONMENT requires.
  for (const std::string& e : SpawnEnvironment(env)) block += Wide(e) + L'\0';
  block += L'\0';

  HANDLE out = CreateOutput(outPath), err = CreateOutput(errPath);
  HANDLE handles[] = {out, err};
  SIZE_T size = 0;
  // This first call only reports in `size` the bytes that a one-attribute list needs, and listBuf
  // provides them.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string listBuf(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  PROCESS_INFORMATION pi{};
  bool ok = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
            InitializeProcThreadAttributeList(list, 1, 0, &size);
  if (ok) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = list;
    // The handle list limits what the child inherits to the two output files, even though
    // inheritance is switched on.
    ok = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                   nullptr, nullptr) &&
         CreateProcessW(Wide(exe).c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                        block.data(), nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(list);
  }
  // The error is read before CloseHandle can overwrite it, so a failure reports the step that
  // failed.
  const DWORD code = GetLastError();
  // The parent's copies are closed on every path, because a started child holds its own inherited
  // ones.
  for (HANDLE h : handles) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!ok) {
    ADD_FAILURE() << "CreateProcess " << exe << ": " << code;
    return -1;
  }
  CloseHandle(pi.hThread);
  std::lock_guard lock(mu);
  started[static_cast<int>(pi.dwProcessId)] = pi.hProcess;
  return static_cast<pid_t>(pi.dwProcessId);
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  HANDLE h = nullptr;
  {
    std::lock_guard lock(mu);
    auto it = started.find(pid);
    // Unknown pids give -1, such as Spawn's -1 or a pid already waited for, since the entry is
    // erased here.
    if (it == started.end()) return -1;
    h = it->second;
    started.erase(it);
  }
  int status = -1;
  // A timeout and a failed wait both end the process with exit code 1 and report -2.
  if (WaitForSingleObject(h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, INFINITE);
    status = -2;
  } else if (DWORD code = 0; GetExitCodeProcess(h, &code)) {
    status = static_cast<int>(code);
  }
  CloseHandle(h);
  return status;
}

}  // namespace corvantis::e2e
