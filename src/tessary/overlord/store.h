// Store: the module store under the data directory, where every module and every agent upgrade is
// downloaded, verified, unpacked and placed, and where old versions are cleaned up.
//
//   {data dir}/modules/{name}/{version}/module.tgz          the downloaded archive
//   {data dir}/modules/{name}/{version}/extracted/          its unpacked content, with the check files
//                                                           ".complete-{hash}" and ".tidy"
//   {data dir}/modules/{name}/{version}/{name}{exe suffix}  the executable that is started
//
// The Overlord owns one Store for its whole life; the store shares the Overlord's download time-out
// tracker. A module name or a version that is not one plain path element ("", ".", "..", or anything
// with a separator) is refused before anything is written, so the store never reaches outside
// {data dir}/modules.
//
// Concurrency: the Store keeps no mutable state of its own and takes no lock. Its callers make sure that
// one name and version is prepared by one task at a time (the Overlord under its module mutex for the
// agent itself, a module's update task under that module's update mutex); different modules may be
// prepared at the same time. The shared tracker is safe for concurrent use.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/sync/signal.h"
#include "common/timeout/tracker.h"
#include "tessary/location/location.h"

namespace corvantis::tessary::overlord {

// Where to fetch one version of a module and how to check it, as the intake service names it.
using ModuleLocation = tessary::location::ModuleLocation;

// The largest archive a download takes unless the owner names another bound.
inline constexpr uint64_t kDefaultMaxDownload = uint64_t{2} * 1024 * 1024 * 1024;

class Store {
 public:
  // `dataDir` is the agent's data directory; `tracker` must outlive the store. A download stops with an
  // error once it passes `maxDownload` bytes.
  Store(std::string dataDir, timeout::Tracker& tracker, uint64_t maxDownload = kDefaultMaxDownload);

  // Layout of the store; pure computations that touch nothing on disk.
  std::expected<std::string, Error> topModDir(std::string_view name) const;
  std::expected<std::string, Error> modTgz(std::string_view name, std::string_view version) const;
  std::expected<std::string, Error> modVersionDir(std::string_view name, std::string_view version) const;
  std::expected<std::string, Error> modVersionExe(std::string_view name, std::string_view version) const;

  // Puts an archive whose MD5 equals location.Hash (letter case ignored) at modTgz, reusing one that is
  // already there and otherwise downloading it within the tracker's time-out, following up to 10
  // redirects. A final status other than 2xx is an error and leaves no archive; a mismatch is a
  // ChecksumError, and the mismatching archive stays until the next attempt replaces it (as does one
  // cut short, or stopped at the store's bound). A download called off by `cancel` (may be null) fails
  // with ErrorKind::kCancelled, logs only at Debug and leaves no archive.
  Status downloadModule(const std::string& name, const ModuleLocation& location,
                        const sync::Signal* cancel = nullptr);
  // Unpacks the archive into modVersionDir and leaves the check file ".complete-{hash}"; does nothing
  // when that file is already there. Only files and directories are unpacked; entries of other types,
  // and entries that would make one of the check files (or a directory of that name) at the top of
  // modVersionDir, are skipped with a warning.
  Status extractModule(const std::string& name, const ModuleLocation& location);
  // Checks the manifest against this platform (OsArchError otherwise), places the executable at
  // modVersionExe with mode 0755 and leaves ".tidy"; does nothing when ".tidy" is already there. A
  // manifest larger than kMaxManifestSize is refused without being read.
  Status tidyManifestModule(const std::string& name, const ModuleLocation& location);
  // Deletes every entry of topModDir except the location's version and names beginning with ".".
  Status cleanupModule(const std::string& name, const ModuleLocation& location);

 private:
  std::string dataDir_;
  timeout::Tracker& timeTrack_;
  uint64_t maxDownload_;
};

// The MD5 of the file's whole content as 32 lower-case hexadecimal digits. Open and read errors are
// returned as they are.
std::expected<std::string, Error> fileMd5(const std::string& path);

}  // namespace corvantis::tessary::overlord
