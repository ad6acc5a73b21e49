/*
 * Keeps the data directory's list of rejected agent versions, and renders it with the last
 * rollback record as the lines that close the agent's status table. ReadRejectedVersions and
 * AddRejectedVersion share one newline-separated file. Reads of it are bounded, and blank,
 * overlong and repeated lines are dropped. The list keeps only the newest kMaxRejectedVersions
 * entries, oldest first. RenderRollbacks yields an empty string when neither file has anything to
 * show.
 */
#include "common/status/rollback.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/cio/cio.h"
#include "common/datetime/datetime.h"
#include "common/platform/paths.h"
#include "common/status/state.h"
#include "common/text/text.h"

namespace corvantis::status {
namespace {

// A full list with the longest versions, and the line ends, fits; anything beyond is not read.
constexpr size_t kMaxListFile = kMaxRejectedVersions * (kMaxVersionLength + 2);
constexpr size_t kMaxRollbackFile = 16 * 1024;

std::string ListPath(const std::string& dataDir) {
  return platform::JoinPath(dataDir, kRejectedVersionsFile);
}

// A last line without a newline is still taken: find gives npos, so substr takes the rest and the
// loop then ends. Of repeated versions, the first occurrence keeps its place.
std::vector<std::string> ParseList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text::Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.size() > kMaxVersionLength) continue;
    if (std::find(out.begin(), out.end(), line) == out.end()) out.emplace_back(line);
  }
  // Trims from the front, so the oldest entries go: with a cap of N and N+2 entries, the first two
  // are erased.
  if (out.size() > kMaxRejectedVersions) out.erase(out.begin(), out.end() - kMaxRejectedVersions);
  return out;
}

// A one-line text for the table, with "-" for nothing.
std::string Cell(std::string text) {
  if (text.empty()) return "-";
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

std::vector<std::string> ReadRejectedVersions(const std::string& dataDir) {
  auto text = cio::StringReadTruncated(ListPath(dataDir), kMaxListFile);
  // A missing or unreadable file counts as an empty list, so AddRejectedVersion then starts a new
  // one.
  if (!text) return {};
  return ParseList(*text);
}

Status AddRejectedVersion(const std::string& dataDir, std::string_view version) {
  version = text::Trim(version);
  if (version.empty() || version.size() > kMaxVersionLength || version.find('\n') != std::string_view::npos)
    return Fail(fmt::format("not a version text: \"{}\"", version));
  std::vector<std::string> list = ReadRejectedVersions(dataDir);
  // Adding a version already listed returns success without writing.
  if (std::find(list.begin(), list.end(), version) != list.end()) return {};
  list.emplace_back(version);
  if (list.size() > kMaxRejectedVersions) list.erase(list.begin(), list.end() - kMaxRejectedVersions);
  std::string text;
  for (const std::string& v : list) text += v + "\n";
  // The whole list is rewritten each time.
  return cio::StringWrite(text, ListPath(dataDir), 0644, cio::Durability::kSync);
}

std::string RenderRollbacks(const std::string& dataDir) {
  std::string out;
  const std::vector<std::string> rejected = ReadRejectedVersions(dataDir);
  if (!rejected.empty()) out += fmt::format("rejected versions  {}\n", fmt::join(rejected, ", "));
  auto text = cio::StringReadTruncated(platform::JoinPath(dataDir, kRollbackFile), kMaxRollbackFile);
  // An undecodable rollback file adds an explanatory line rather than failing the report.
  if (text && !text->empty()) {
    auto last = DecodeRollbackState(*text);
    if (!last) {
      out += fmt::format("last rollback      cannot read {}: {}\n",
                         platform::JoinPath(dataDir, kRollbackFile), last.error());
    } else {
      const std::string when =
          last->RolledBackAt.IsZero()
              ? "-"
              : datetime::Format(datetime::Time::FromUnix(last->RolledBackAt.UnixSeconds(), 0));
      out += fmt::format("last rollback      {} from {} {} to {}: {}\n", when, Cell(last->Version),
                         Cell(last->Executable), Cell(last->RunningInstead), Cell(last->Reason));
    }
  }
  return out;
}

}  // namespace corvantis::status
