#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvantis::testsupport {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
  std::string tmpl = (under / "corvantis-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp in " + under.string() + " failed");
  path_ = tmpl;
}

namespace {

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
  std::filesystem::remove_all(path_, ec);
  // A directory left behind is a fault of the test that owned it (often a process it started that still
  // writes there): it fails that test.
  if (ec) ADD_FAILURE() << "temporary directory " << path_ << " not removed: " << ec.message();
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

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

}  // namespace corvantis::testsupport
