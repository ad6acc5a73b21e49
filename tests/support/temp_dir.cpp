#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvantis::testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvantis-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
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
