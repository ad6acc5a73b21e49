// ModuleManifest: the "manifest.json" a module archive carries at its root, naming the platform the
// module was built for and the path of its executable inside the archive. A plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::tessary::overlord {

// The largest "manifest.json" the store reads; a real one is a few hundred bytes.
inline constexpr std::int64_t kMaxManifestSize = 1 << 20;

struct ModuleManifest {
  std::map<std::string, std::string> Checksums;  // read, not checked
  std::string Module;                            // read, not checked
  std::string Version;                           // read, not checked
  std::optional<std::string> Created;            // an RFC 3339 date-time as written; read, not checked
  std::string Os;
  std::string Arch;
  std::string Executable;  // path of the executable relative to the archive root

  // The default text form used in log lines:
  // "{Checksums:{k:v ...} Module:m Version:v Created:c Os:o Arch:a Exe:e}", "<nil>" for no created time.
  std::string String() const;
};

// Decodes a manifest. Keys match without regard to letter case, unknown keys are ignored, missing ones
// leave their field empty. A value of the wrong JSON type, a created time that is neither null nor an
// RFC 3339 date-time (as datetime::Parse reads them), or text that is not one JSON object fails.
std::expected<ModuleManifest, Error> DecodeModuleManifest(std::string_view json);

}  // namespace corvantis::tessary::overlord
