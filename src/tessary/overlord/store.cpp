/*
 * Carries out the Store's four steps on disk, with every path built by the layout helpers, which
 * refuse any name, version or hash that is not one plain path element. downloadModule fills
 * module.tgz and hashes it as the bytes arrive. extractModule streams that archive through gzip
 * and tar into the extracted directory. tidyManifestModule reads the unpacked manifest and places
 * the executable beside it. Each of the last two steps ends by writing a check file, so repeating
 * a step that already finished returns at once, and a step that failed part way is redone from the
 * start.
 */
#include "tessary/overlord/store.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "common/cio/cio.h"
#include "common/digest/md5.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/log/redact.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "common/platform/paths.h"
#include "common/text/text.h"
#include "common/timedhttp/exchange.h"
#include "tessary/overlord/errors.h"
#include "tessary/overlord/manifest.h"
#include "tessary/overlord/tar_format.h"
#include "tessary/overlord/tgz.h"

namespace corvantis::tessary::overlord {

namespace {

// One buffer size, used both for copying tar entries and for hashing an existing archive.
constexpr size_t kCopyChunk = 64 * 1024;
// As many as a browser or the usual HTTP clients follow before they give up.
constexpr int kMaxRedirects = 10;

// Any 2xx status, 200 through 299 inclusive, counts as success.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Names and versions become directory names: each must be exactly one path element.
bool isPlainElement(std::string_view s) {
  // "." and ".." would name the parent or the directory itself, so they are refused like the empty
  // string.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    // Both slash kinds are refused on every platform, so a name that is valid on one host stays
    // valid on all of them.
    if (c == '/' || c == '\\' || platform::IsPathSeparator(c) || c == '\0') return false;
  }
  return true;
}

// Returns an empty (successful) Status when the value passes, otherwise an error that quotes the
// value.
Status checkElement(std::string_view what, std::string_view value) {
  if (isPlainElement(value)) return {};
  return Fail(fmt::format("invalid module {} \"{}\": not one plain path element", what, value));
}

// A failed Close is returned, so the check file is only reported written if it was flushed.
Status createEmptyFile(const std::string& path) {
  auto file = platform::CreateTruncate(path, 0666);
  if (!file) return Fail(file.error());
  return file->Close();
}

// The store's own check files (".complete-{hash}", ".tidy") at the top of an extraction; letter case
// is ignored, as some file systems do.
bool isCheckFileName(std::string_view name) {
  // For example, ".Complete-AB12" and ".TIDY" both match.
  const std::string n = text::AsciiLower(name);
  return n == ".tidy" || n.starts_with(".complete-");
}

// True when `target`, strictly inside `dir`, is one of the check files or lies below a directory of
// that name: an archive must not leave what the store trusts as a finished step.
bool landsOnCheckFile(const std::string& dir, const std::string& target) {
  // Climbs to the first element below `dir`. With dir "/d" and target "/d/.tidy/x/y", top becomes
  // "/d/.tidy/x", then "/d/.tidy", and it stops there because "/d" is not strictly within "/d".
  // The base name ".tidy" then matches.
  std::string top = target;
  while (platform::IsStrictlyWithin(dir, platform::DirName(top))) top = platform::DirName(top);
  return isCheckFileName(platform::BaseName(top));
}

// Copies the current tar entry's content into `out`.
Status copyEntry(TarReader& tar, platform::File& out) {
  // A read of zero bytes ends the entry; a read error is returned before anything else is written.
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = tar.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    // A write error returns at once; the caller still closes the file.
    if (auto w = out.Write(std::string_view(buf.data(), *n)); !w) return w;
  }
}

}  // namespace

Store::Store(std::string dataDir, timeout::Tracker& tracker, uint64_t maxDownload)
    : dataDir_(std::move(dataDir)), timeTrack_(tracker), maxDownload_(maxDownload) {}

// Every layout helper starts here, so a bad name fails all of them the same way.
std::expected<std::string, Error> Store::topModDir(std::string_view name) const {
  if (auto ok = checkElement("name", name); !ok) return Fail(ok.error());
  return platform::JoinPath(dataDir_, "modules", name);
}

// Unpacked content goes one level below the version directory, so the archive and the executable
// stay outside what an extraction writes.
std::expected<std::string, Error> Store::modVersionDir(std::string_view name,
                                                       std::string_view version) const {
  auto top = topModDir(name);
  if (!top) return top;
  if (auto ok = checkElement("version", version); !ok) return Fail(ok.error());
  return platform::JoinPath(*top, version, "extracted");
}

std::expected<std::string, Error> Store::modTgz(std::string_view name, std::string_view version) const {
  auto top = topModDir(name);
  if (!top) return top;
  if (auto ok = checkElement("version", version); !ok) return Fail(ok.error());
  return platform::JoinPath(*top, version, "module.tgz");
}

std::expected<std::string, Error> Store::modVersionExe(std::string_view name,
                                                       std::string_view version) const {
  auto top = topModDir(name);
  if (!top) return top;
  if (auto ok = checkElement("version", version); !ok) return Fail(ok.error());
  // The executable sits beside "extracted", not inside it; on platforms whose suffix is empty it
  // is just the module name.
  return platform::JoinPath(*top, version, std::string(name) + std::string(platform::kExeSuffix));
}

// Reads in kCopyChunk pieces, so memory use does not grow with the archive size.
std::expected<std::string, Error> fileMd5(const std::string& path) {
  auto file = platform::OpenRead(path);
  if (!file) return Fail(file.error());
  digest::Md5 md5;
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    md5.Update(std::string_view(buf.data(), *n));
  }
  std::string sum = md5.HexDigest();
  log::Trace().Println("MD5 hash of", path, "=", sum);
  return sum;
}

Status Store::downloadModule(const std::string& name, const ModuleLocation& location,
                             const sync::Signal* cancel) {
  auto tgz = modTgz(name, location.Version);
  if (!tgz) return Fail(tgz.error());
  // The offered hash is lower-cased so that it compares equal to the digest whatever case the
  // intake service used.
  const std::string expected = text::AsciiLower(location.Hash);

  // An archive left by an earlier attempt is reused only if its content hashes to the expected
  // value; otherwise it is removed and fetched again.
  if (platform::Exists(*tgz)) {
    auto sum = fileMd5(*tgz);
    if (!sum) {
      log::Debug().Println("Error calculating md5 of", *tgz, sum.error());
      return Fail(sum.error());
    }
    if (*sum == expected) return {};
    (void)platform::Remove(*tgz);  // the download below truncates it anyway
  }

  // The parent directories {data dir}/modules/{name}/{version} may not exist yet on a first
  // download.
  if (auto made = platform::MakeDirAll(platform::DirName(*tgz), 0755); !made) {
    log::Error().Println("Can't create dir to save module in", name, *tgz, made.error());
    return made;
  }
  auto file = platform::CreateTruncate(*tgz, 0666);
  if (!file) {
    log::Error().Println("Failed to create module file for download", name, *tgz, file.error());
    return Fail(file.error());
  }

  // The limit comes from the shared tracker; Succeeded below is reached only after a complete,
  // written body.
  timedhttp::TimedExchange timed(timeTrack_);
  log::Debug().Println("Module Download Timeout", name, timed.Limit());
  digest::Md5 md5;
  http::Request request;
  request.method = "GET";
  request.url = location.Url;
  request.maxRedirects = kMaxRedirects;
  request.cancel = cancel;
  request.bodyLimit = maxDownload_;
  // Only a success carries the archive; an error page is never written into it.
  request.readBodyIf = [](const http::Response& head) { return isSuccess(head.status); };
  // Hashing while writing avoids reading the archive a second time; a write error ends the body
  // transfer with that error.
  request.onBody = [&](std::string_view piece) -> Status {
    md5.Update(piece);
    return file->Write(piece);
  };

  auto response = timed.Do(std::move(request));
  // A stop called the download off: not a failure, and the part that arrived is not kept.
  const Status failed = response ? response->bodyStatus : Status(Fail(response.error()));
  // Cancellation is checked first, so a stop logs only at Debug and never reaches the error
  // branches below.
  if (!failed && failed.error().Is(ErrorKind::kCancelled)) {
    log::Debug().Println("Module download cancelled", name);
    // The part that arrived is dropped; the cancellation is what the caller hears about.
    (void)file->Close();
    (void)platform::Remove(*tgz);
    return failed;
  }
  if (!response) {
    if (response.error().Is(ErrorKind::kTimeout)) {
      log::Error().Println("Timeout during module download", name, ". Increasing timeout");
    } else {
      log::Error().Println("Failed to get module URL", name, log::RedactUrl(location.Url), response.error());
    }
    return Fail(response.error());
  }
  // readBodyIf kept the error page out of the file, so the empty file is removed.
  if (!isSuccess(response->status)) {
    Error failed("Unexpected status code on module download: " + response->StatusText());
    log::Error().Println("Failed to get module URL", name, log::RedactUrl(location.Url), failed);
    // The refused download is dropped; the status code is what the caller hears about.
    (void)file->Close();
    (void)platform::Remove(*tgz);
    return Fail(std::move(failed));
  }
  // A body error, such as a failed write or a transfer cut short, leaves the partial archive in
  // place; the next attempt finds its hash wrong and replaces it.
  Status copied = response->bodyStatus;
  if (copied) copied = file->Close();
  if (!copied) {
    log::Error().Println("Failed to copy module bytes", name, copied.error());
    return copied;
  }
  // Succeeded is reported before the hash check: a mismatch still counts as a completed exchange
  // for the time-out tracker.
  timed.Succeeded();
  log::Info().Println("Downloaded module", name, "to", *tgz);

  const std::string got = md5.HexDigest();
  if (got != expected) {
    log::Error().Println("Downloaded module hash doesn't match.", name, "Expected", expected, "Got", got);
    return Fail(ChecksumError(expected, got));
  }
  return {};
}

Status Store::extractModule(const std::string& name, const ModuleLocation& location) {
  auto tgz = modTgz(name, location.Version);
  if (!tgz) return Fail(tgz.error());
  // Dereferencing is sound here because modTgz has already accepted the same name and version.
  const std::string dir = *modVersionDir(name, location.Version);
  // The hash names the check file, so it too must stay one path element.
  const std::string checkName = ".complete-" + location.Hash;
  if (auto ok = checkElement("hash", checkName); !ok) return ok;
  const std::string checkFile = platform::JoinPath(dir, checkName);

  // The check file carries the hash, so the same version offered with a new hash is unpacked
  // again.
  if (platform::Exists(checkFile)) return {};

  // A half-unpacked earlier try, if any; a directory that stays in the way fails MakeDirAll below.
  (void)platform::RemoveAll(dir);
  if (auto made = platform::MakeDirAll(dir, 0755); !made) {
    log::Error().Println("Could not create module directory", name, dir, made.error());
    return made;
  }
  auto archive = platform::OpenRead(*tgz);
  if (!archive) {
    log::Error().Println("Could not open tgz file", name, *tgz, archive.error());
    return Fail(archive.error());
  }
  // The archive is read as a stream, file to gunzip to tar, without any temporary file.
  FileByteReader raw(*archive);
  GzipReader gz(raw);
  if (auto started = gz.Start(); !started) {
    log::Error().Println("Could not gunzip file", name, *tgz, started.error());
    return started;
  }
  TarReader tar(gz);
  for (;;) {
    auto next = tar.Next();
    if (!next) {
      log::Error().Println("Tar extraction error", name, *tgz, next.error());
      return Fail(next.error());
    }
    // An empty optional means the tar stream ended normally.
    if (!next->has_value()) break;
    const TarEntry& entry = **next;

    const std::string target = platform::JoinPath(dir, entry.name);
    log::Trace().Println("Extracting", entry.name, target);
    // Entries that ExtractionTarget refuses are skipped without a log line.
    if (!ExtractionTarget(dir, entry.name)) continue;
    if (landsOnCheckFile(dir, target)) {
      log::Warn().Println("Skipping tar entry named like a store check file", entry.name, "in file", *tgz);
      continue;
    }

    switch (entry.typeflag) {
      case tar::kTypeRegular: {
        // Archives need not list their folders; a folder that cannot be made fails the create below.
        (void)platform::MakeDirAll(platform::DirName(target), 0755);
        auto out = platform::CreateTruncate(target, 0666);
        if (!out) {
          log::Error().Println("Failed to extract module", out.error());
          return Fail(out.error());
        }
        // The file is closed even when copying failed; the first of the two errors is the one
        // reported.
        Status written = copyEntry(tar, *out);
        Status closed = out->Close();
        if (written) written = closed;
        if (!written) {
          log::Error().Println("Failed to write file", entry.name, target, written.error());
          return written;
        }
        break;
      }
      case tar::kTypeDirectory:
        // It may exist already; one that cannot be made fails the files written into it.
        (void)platform::MakeDir(target, 0755);
        break;
      // Any other typeflag is logged as a number and skipped, without failing the extraction.
      default:
        log::Warn().Println("Unknown entry type in tar",
                            static_cast<int>(static_cast<unsigned char>(entry.typeflag)), "in file", *tgz);
        break;
    }
  }

  // Written only after every entry succeeded, so an extraction that fails is redone from scratch
  // on the next call.
  if (auto made = createEmptyFile(checkFile); !made) {
    log::Error().Println("Failed to create extraction check file", name, checkFile, made.error());
    return made;
  }
  log::Info().Println("Extracted module", name, "to", dir);
  return {};
}

Status Store::tidyManifestModule(const std::string& name, const ModuleLocation& location) {
  // Computing the executable path first also validates the name and version, which makes the
  // dereference on the next line sound.
  auto linked = modVersionExe(name, location.Version);
  if (!linked) return Fail(linked.error());
  const std::string dir = *modVersionDir(name, location.Version);
  const std::string manifestPath = platform::JoinPath(dir, "manifest.json");
  const std::string tidyFile = platform::JoinPath(dir, ".tidy");

  if (platform::Exists(tidyFile)) return {};

  // The manifest comes from the archive: its size is checked before it is read.
  if (auto info = platform::Stat(manifestPath); info && info->size > kMaxManifestSize) {
    const Error tooLarge(fmt::format("module manifest is too large: {} bytes, at most {} allowed", info->size,
                                     kMaxManifestSize));
    log::Error().Println("Can't read module manifest file", name, manifestPath, tooLarge);
    return Fail(tooLarge);
  }
  auto text = platform::ReadWholeFile(manifestPath);
  if (!text) {
    log::Error().Println("Can't read module manifest file", name, manifestPath, text.error());
    return Fail(text.error());
  }
  auto manifest = DecodeModuleManifest(*text);
  if (!manifest) {
    log::Error().Println("Bad JSON in module manifest", manifestPath, manifest.error());
    return Fail(manifest.error());
  }
  // Both fields must match this build's platform exactly, or no executable is placed.
  if (manifest->Os != platform::kOs || manifest->Arch != platform::kArch) {
    log::Error().Println("Wrong OS or Arch in module download", name, *manifest);
    return Fail(OsArchError(manifest->Os, manifest->Arch));
  }

  const std::string existing = platform::JoinPath(dir, manifest->Executable);
  Status placed;
  // Refuses an executable that leads out of the directory, for example "../x" or an absolute path
  // elsewhere.
  if (existing != platform::CleanPath(dir) && !platform::IsStrictlyWithin(dir, existing)) {
    placed = Fail(fmt::format("executable {} lies outside the module directory", manifest->Executable));
  } else {
    (void)platform::Remove(*linked);  // usually absent; a link that stays in the way fails the link below
    // The file inside "extracted" stays; the store's executable path receives a link or a copy of
    // it.
    placed = cio::LinkOrCopyFile(existing, *linked);
  }
  if (!placed) {
    log::Error().Println("Cannot link to executable", name, existing, *linked, placed.error());
    return placed;
  }
  // Mode 0755 is set even on a copy, since the copy need not keep the archive's mode.
  if (auto mode = platform::Chmod(*linked, 0755); !mode) {
    log::Error().Println("Cannot chmod executable", name, existing, *linked, mode.error());
    return mode;
  }
  // Written last, so a failed link or chmod is retried on the next call.
  if (auto made = createEmptyFile(tidyFile); !made) {
    log::Error().Println("Failed to create tidy check file", name, tidyFile, made.error());
    return made;
  }
  log::Info().Println("Tidied module", name);
  return {};
}

Status Store::cleanupModule(const std::string& name, const ModuleLocation& location) {
  auto top = topModDir(name);
  if (!top) return Fail(top.error());
  if (auto ok = checkElement("version", location.Version); !ok) return ok;
  auto entries = platform::ReadDirNames(*top);
  if (!entries) {
    log::Warn().Println("Couldn't read old versions of the module to clean up", name, entries.error());
    return Fail(entries.error());
  }
  Status first;
  for (const std::string& entry : *entries) {
    // Only the offered version is kept; names that begin with "." are never deleted.
    if (entry == location.Version || entry.starts_with(".")) continue;
    const std::string path = platform::JoinPath(*top, entry);
    log::Info().Println("Deleting old module", path);
    if (auto removed = platform::RemoveAll(path); !removed) {
      log::Error().Println("Failed to clean module directory", name, *top, entry, removed.error());
      // Deleting continues after a failure; only the first error is returned.
      if (first) first = removed;
    }
  }
  return first;
}

}  // namespace corvantis::tessary::overlord
