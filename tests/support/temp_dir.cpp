#include "support/temp_dir.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/platform/files.h"
#include "common/platform/paths.h"

namespace corvantis::testsupport {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

#if defined(_WIN32)
// Windows has no mkdtemp: a random name, taken only when no such directory exists yet.
TempDir::TempDir(const std::filesystem::path& under) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = under / ("corvantis-test-" + std::to_string(random() % 1'000'000'000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("no temporary directory could be created in " + under.string());
}
#else
TempDir::TempDir(const std::filesystem::path& under) {
  std::string tmpl = (under / "corvantis-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp in " + under.string() + " failed");
  path_ = tmpl;
}
#endif

namespace {

#if defined(_WIN32)
// The full path of the program process `pid` runs, in lower case (Windows paths ignore case); "" when
// it cannot be asked.
std::wstring ProgramOf(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return L"";
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const bool ok = QueryFullProcessImageNameW(h, 0, path.data(), &size);
  CloseHandle(h);
  path.resize(ok ? size : 0);
  for (wchar_t& c : path) c = static_cast<wchar_t>(towlower(c));
  return path;
}

// Kills every process that runs a program from `dir` (the programs a test installed there and the
// copies they started from there) and waits for each to end, so that none holds its program file or
// writes into the directory while it is removed. Windows tells no process where another one works, so
// unlike the POSIX side it cannot find a process by its working directory.
void EndProcessesIn(const std::filesystem::path& dir) {
  std::wstring prefix = dir.wstring() + L"\\";
  for (wchar_t& c : prefix) c = static_cast<wchar_t>(towlower(c));
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  std::vector<HANDLE> killed;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == GetCurrentProcessId() || !ProgramOf(e.th32ProcessID).starts_with(prefix)) continue;
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, e.th32ProcessID);
    if (h == nullptr) continue;
    if (TerminateProcess(h, 1)) {
      killed.push_back(h);
    } else {
      CloseHandle(h);
    }
  }
  CloseHandle(snap);
  // A killed process ends within moments; the bound only keeps a stuck one from hanging the suite.
  for (HANDLE h : killed) {
    WaitForSingleObject(h, 10000);
    CloseHandle(h);
  }
}
#else

// True when `link` (a /proc symbolic link) points into `dir`, also at a file since removed.
bool PointsInto(const std::filesystem::path& link, const std::string& dir) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(link, ec).string();
  return !ec && target.starts_with(dir) && (target.size() == dir.size() || target[dir.size()] == '/');
}

// True when process `pid` has ended (a zombie waiting for its reaper counts as ended).
// A process reaped while its stat file is read makes the read fail, which the stream buffer reports by
// throwing: that process has ended too (and a throw here, in a destructor, would abort the test).
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return true;
  }
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Kills every process that runs a program from `dir` or works in it (the programs a test installed there
// and what they started from there, such as an agent's modules) and waits for them to end, so that none
// writes into the directory while it is removed. Returns how many it killed.
size_t KillProcessesIn(const std::filesystem::path& dir) {
  std::vector<pid_t> killed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    if (PointsInto(entry.path() / "exe", dir.string()) || PointsInto(entry.path() / "cwd", dir.string())) {
      if (kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
  }
  // A killed process ends within moments; the bound only keeps a stuck one from hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : killed) {
    while (!Ended(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return killed.size();
}

// A process may start another there while the scan runs (a shell loop forking its next command), and a
// child forked after its part of /proc was read is not seen: scan again until a scan finds nobody.
void EndProcessesIn(const std::filesystem::path& dir) {
  for (int round = 0; round < 20 && KillProcessesIn(dir) > 0; ++round) {
  }
}
#endif

}  // namespace

TempDir::~TempDir() {
  EndProcessesIn(path_);
  std::error_code ec;
  // Make read-only directories left by a test removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
#if defined(_WIN32)
  // The platform's removal takes a file's name away also while this process still holds it open (a
  // log file), as POSIX does; the standard library's waits for the last handle.
  if (auto removed = platform::RemoveAll(path_.string()); !removed) {
    ADD_FAILURE() << "temporary directory " << path_ << " not removed: " << removed.error().text();
  }
#else
  std::filesystem::remove_all(path_, ec);
#endif
  // A directory left behind is a fault of the test that owned it (often a process it started that still
  // writes there): it fails that test.
  if (ec) ADD_FAILURE() << "temporary directory " << path_ << " not removed: " << ec.message();
}

std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return path;
}

std::string ReadFile(const std::filesystem::path& p) {
#if defined(_WIN32)
  // Through the platform's open, which lets others delete and replace the file meanwhile: a C++ stream's
  // open would make the agent's replacement of a file a test is polling fail.
  auto text = platform::ReadWholeFile(p.string());
  return text ? *text : std::string();
#else
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
#endif
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

#if defined(_WIN32)
uintmax_t HardLinkCount(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.wstring().c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok ? info.nNumberOfLinks : 0;
}
#else
uintmax_t HardLinkCount(const std::filesystem::path& p) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::hard_link_count(p, ec);
  return ec ? 0 : n;
}
#endif

#if defined(_WIN32)
// Windows tests run as the user who started them, with that user's rights.
bool WithoutFilePrivileges(const std::function<void()>& body) {
  body();
  return true;
}
#else
bool WithoutFilePrivileges(const std::function<void()>& body) {
  if (geteuid() != 0) {
    body();
    return true;
  }
  constexpr int kNobody = 65534;
  bool switched = false;
  // The file-system user is a property of the thread: the rest of the process keeps its privileges.
  std::thread([&] {
    setfsgid(kNobody);
    setfsuid(kNobody);
    // An invalid value changes nothing and reports the current one.
    switched = setfsuid(static_cast<uid_t>(-1)) == kNobody && setfsgid(static_cast<gid_t>(-1)) == kNobody;
    if (switched) body();
    setfsuid(0);
    setfsgid(0);
  }).join();
  return switched;
}

#endif

}  // namespace corvantis::testsupport
