/*
 * Loads the scenario file into a Scenario and packs every offered module folder into an in-memory
 * archive with its MD5. LoadScenario chooses the base directory for relative paths and calls load,
 * which reads at most kMaxScenarioSize bytes, parses one JSON object, rejects unknown keys, and
 * fills the Scenario field by field. Module entries go through module and the configModule entry
 * through configModule. Both pack a checked module folder, and configModule can instead pack a
 * single agent executable with a generated manifest. The first failure stops loading and comes
 * back prefixed with the scenario file name.
 */
#include "intake-sim/scenario.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "common/cio/cio.h"
#include "common/digest/md5.h"
#include "common/json/json.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "intake-sim/archive.h"
#include "tessary/overlord/manifest.h"

namespace corvantis::intakesim {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Names and versions become URL path elements here and directory names in the agent's store.
bool plainElement(const std::string& s) {
  // "." and ".." would name the current or parent directory as path elements. For example, "1.2.0"
  // passes and "1/2" fails at the '/'.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reports the first unknown key in the object's iteration order. nlohmann::json objects iterate
// sorted by key, so if "zeta" and "alpha" are both unknown, the error names "alpha".
Status onlyKeys(const Json& object, std::string_view where, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) return Fail(fmt::format("{}: unknown key \"{}\"", where, key));
  }
  return {};
}

// A missing optional key yields an empty string, so callers cannot tell it apart from "". For
// "folder" and "executable", both mean "not given".
std::expected<std::string, Error> text(const Json& object, std::string_view where, const std::string& key,
                                       bool required) {
  if (!object.contains(key)) {
    if (required) return Fail(fmt::format("{}: \"{}\" is missing", where, key));
    return std::string();
  }
  if (!object[key].is_string()) return Fail(fmt::format("{}: \"{}\" must be a text", where, key));
  return object[key].get<std::string>();
}

// A missing key gives dflt. A present key that is not a JSON boolean, such as "true" as text or 1,
// is an error.
std::expected<bool, Error> boolean(const Json& object, std::string_view where, const std::string& key,
                                   bool dflt) {
  if (!object.contains(key)) return dflt;
  if (!object[key].is_boolean()) return Fail(fmt::format("{}: \"{}\" must be true or false", where, key));
  return object[key].get<bool>();
}

// Any integer passes, including zero and negatives. 1.5 or "60" fail. Only top-level keys use it,
// so the error carries no location.
std::expected<std::int64_t, Error> seconds(const Json& object, const std::string& key, std::int64_t dflt) {
  if (!object.contains(key)) return dflt;
  if (!object[key].is_number_integer())
    return Fail(fmt::format("\"{}\" must be a whole number of seconds", key));
  return object[key].get<std::int64_t>();
}

// The join is purely lexical, with no symlink resolution or existence check. For example,
// "../mods/a" with root "/b/c" becomes "/b/mods/a".
fs::path resolve(const std::string& path, const std::string& root) {
  return (fs::path(path).is_absolute() ? fs::path(path) : fs::path(root) / path).lexically_normal();
}

Archive archiveOf(std::string bytes, std::string from) {
  // The digest is taken before the bytes are moved into the shared string.
  std::string md5 = digest::Md5Hex(bytes);
  return Archive{std::make_shared<const std::string>(std::move(bytes)), std::move(md5), std::move(from)};
}

// Packs `folder` after checking it is a module folder the agent can use.
std::expected<Archive, Error> pack(const std::string& folder, const std::string& root,
                                   std::string_view where) {
  const std::string dir = resolve(folder, root).string();
  std::error_code ec;
  // Filesystem errors land in ec, so an unreadable path is reported as a missing folder.
  if (!fs::is_directory(dir, ec)) return Fail(fmt::format("{}: module folder {} does not exist", where, dir));
  const std::string manifestPath = (fs::path(dir) / "manifest.json").string();
  // At most kMaxManifestSize bytes of the manifest are read.
  auto manifestText = cio::StringReadTruncated(manifestPath, tessary::overlord::kMaxManifestSize);
  if (!manifestText) return Fail(fmt::format("{}: module folder {} has no manifest.json", where, dir));
  auto manifest = tessary::overlord::DecodeModuleManifest(*manifestText);
  if (!manifest) return Fail(fmt::format("{}: bad {}: {}", where, manifestPath, manifest.error().text()));
  // The executable is checked before packing, so a folder whose manifest names a missing file
  // fails the load instead of producing an archive.
  if (manifest->Executable.empty() || !fs::is_regular_file(fs::path(dir) / manifest->Executable, ec)) {
    return Fail(fmt::format("{}: {} names the executable \"{}\", which is not a file in {}", where,
                            manifestPath, manifest->Executable, dir));
  }
  auto bytes = PackFolder(dir);
  if (!bytes) return Fail(fmt::format("{}: {}", where, bytes.error().text()));
  return archiveOf(std::move(*bytes), dir);
}

// The agent program `executable` under the agent's own module name, with a manifest for this platform.
std::expected<Archive, Error> packAgent(const std::string& executable, const std::string& version,
                                        const std::string& root) {
  const std::string path = resolve(executable, root).string();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return Fail(fmt::format("configModule: executable {} does not exist", path));
  auto content = platform::ReadWholeFile(path);
  if (!content) return Fail(fmt::format("configModule: cannot read {}: {}", path, content.error().text()));
  const std::string name = "corvantis-config";
  // The archive holds exactly two files: this manifest, whose "exe" names the program, and the
  // program stored under that same name with mode 0755. The OS and architecture are those the
  // simulator was built for.
  const nlohmann::ordered_json manifest{
      {"module", name},          {"version", version}, {"created", nullptr},         {"os", platform::kOs},
      {"arch", platform::kArch}, {"exe", name},        {"checksums", Json::object()}};
  auto bytes =
      PackFiles({{"manifest.json", manifest.dump(2) + "\n", 0644}, {name, std::move(*content), 0755}});
  if (!bytes) return Fail(fmt::format("configModule: {}", bytes.error().text()));
  return archiveOf(std::move(*bytes), path);
}

std::expected<std::optional<OfferedModule>, Error> module(const std::string& name, const Json& entry,
                                                          const std::string& root) {
  const std::string where = fmt::format("module \"{}\"", name);
  // The name is checked before the null test, so even a null entry with a bad name fails the whole
  // load.
  if (!plainElement(name)) {
    return Fail(fmt::format("{}: a module name is letters, digits, \".\", \"-\" and \"_\" only", where));
  }
  // A null entry still occupies its name in sc.modules, as an empty optional.
  if (entry.is_null()) return std::nullopt;
  if (!entry.is_object()) return Fail(fmt::format("{}: must be an object or null", where));
  if (auto s = onlyKeys(entry, where, {"version", "enabled", "folder", "settings"}); !s) {
    return std::unexpected(s.error());
  }
  OfferedModule m;
  auto version = text(entry, where, "version", true);
  if (!version) return std::unexpected(version.error());
  if (!plainElement(*version)) {
    return Fail(fmt::format("{}: a version is letters, digits, \".\", \"-\" and \"_\" only", where));
  }
  m.version = *version;
  auto enabled = boolean(entry, where, "enabled", true);
  if (!enabled) return std::unexpected(enabled.error());
  m.enabled = *enabled;
  // Settings are copied as any JSON value and are not checked.
  if (entry.contains("settings")) m.settings = entry["settings"];
  auto folder = text(entry, where, "folder", false);
  if (!folder) return std::unexpected(folder.error());
  // Without a folder the module has no archive.
  if (!folder->empty()) {
    auto archive = pack(*folder, root, where);
    if (!archive) return std::unexpected(archive.error());
    m.archive = std::move(*archive);
  }
  return m;
}

std::expected<ConfigModuleOffer, Error> configModule(const Json& entry, const std::string& root) {
  const std::string where = "configModule";
  if (!entry.is_object()) return Fail("configModule: must be an object");
  if (auto s = onlyKeys(entry, where, {"version", "folder", "executable"}); !s) {
    return std::unexpected(s.error());
  }
  ConfigModuleOffer offer;
  auto version = text(entry, where, "version", true);
  if (!version) return std::unexpected(version.error());
  if (!plainElement(*version)) {
    return Fail("configModule: a version is letters, digits, \".\", \"-\" and \"_\" only");
  }
  offer.version = *version;
  auto folder = text(entry, where, "folder", false);
  if (!folder) return std::unexpected(folder.error());
  auto executable = text(entry, where, "executable", false);
  if (!executable) return std::unexpected(executable.error());
  // Exactly one of the two must be given. Both empty fails, and {"folder":"x","executable":"y"}
  // fails too.
  if (folder->empty() == executable->empty())
    return Fail("configModule: give either \"folder\" or \"executable\"");
  auto archive = folder->empty() ? packAgent(*executable, offer.version, root) : pack(*folder, root, where);
  if (!archive) return std::unexpected(archive.error());
  offer.archive = std::move(*archive);
  return offer;
}

std::expected<Scenario, Error> load(const std::string& file, const std::string& root) {
  std::error_code ec;
  // file_size reports an error value on failure, and the !ec test keeps that from counting as
  // oversize, so the read below reports the real error. A file that is too big gets this clear
  // message instead of being read truncated.
  if (fs::file_size(file, ec) > kMaxScenarioSize && !ec) {
    return Fail(fmt::format("larger than {} bytes", kMaxScenarioSize));
  }
  auto content = cio::StringReadTruncated(file, kMaxScenarioSize);
  if (!content) return std::unexpected(content.error());
  auto doc = json::Parse<Json>(*content);
  if (!doc) return Fail(fmt::format("not JSON: {}", doc.error().text()));
  if (!doc->is_object()) return Fail("must be one JSON object");
  const Json& top = *doc;
  if (auto s = onlyKeys(top, "top level",
                        {"account", "apiKey", "checkinIn", "expiresIn", "expiration", "accountDisabled",
                         "modules", "configModule"});
      !s) {
    return std::unexpected(s.error());
  }
  Scenario sc;
  sc.file = file;
  auto account = text(top, "top level", "account", true);
  if (!account) return std::unexpected(account.error());
  // The account becomes one element of the check-in URL path.
  if (account->empty() || account->find('/') != std::string::npos)
    return Fail("\"account\" must be one path element");
  sc.account = *account;
  auto key = text(top, "top level", "apiKey", true);
  if (!key) return std::unexpected(key.error());
  if (key->empty()) return Fail("\"apiKey\" must not be empty");
  sc.apiKey = *key;
  // The defaults are whatever Scenario initializes checkinIn and expiresIn to.
  auto checkinIn = seconds(top, "checkinIn", sc.checkinIn);
  if (!checkinIn) return std::unexpected(checkinIn.error());
  sc.checkinIn = *checkinIn;
  auto expiresIn = seconds(top, "expiresIn", sc.expiresIn);
  if (!expiresIn) return std::unexpected(expiresIn.error());
  sc.expiresIn = *expiresIn;
  if (top.contains("expiration")) {
    if (!top["expiration"].is_string()) return Fail("\"expiration\" must be an RFC 3339 date-time text");
    // The text must parse as an RFC 3339 date-time. An absent key leaves sc.expiration as
    // initialized.
    auto t = datetime::Parse(top["expiration"].get<std::string>());
    if (!t) return Fail(fmt::format("\"expiration\": {}", t.error().text()));
    sc.expiration = *t;
  }
  auto disabled = boolean(top, "top level", "accountDisabled", false);
  if (!disabled) return std::unexpected(disabled.error());
  sc.accountDisabled = *disabled;
  if (top.contains("modules")) {
    if (!top["modules"].is_object()) return Fail("\"modules\" must be an object of module name to module");
    // Modules are loaded in key order, and the first failing entry aborts the load. Every load
    // packs the archives again from disk.
    for (const auto& [name, entry] : top["modules"].items()) {
      auto m = module(name, entry, root);
      if (!m) return std::unexpected(m.error());
      sc.modules[name] = std::move(*m);
    }
  }
  // A null configModule counts the same as an absent one.
  if (top.contains("configModule") && !top["configModule"].is_null()) {
    auto offer = configModule(top["configModule"], root);
    if (!offer) return std::unexpected(offer.error());
    sc.configModule = std::move(*offer);
  }
  return sc;
}

}  // namespace

std::expected<Scenario, Error> LoadScenario(const std::string& file, const std::string& root) {
  // With an empty root, relative module paths resolve against the scenario file's own directory. A
  // relative scenario path is first made absolute from the current working directory.
  const std::string base = root.empty() ? fs::absolute(file).parent_path().string() : root;
  auto sc = load(file, base);
  if (!sc) return Fail(fmt::format("scenario {}: {}", file, sc.error().text()));
  return sc;
}

}  // namespace corvantis::intakesim
