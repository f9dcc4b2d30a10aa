#include "support/samba_info.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "support/dynamic_library.h"
#include "support/exception.h"
#include "support/file_system.h"
#include "support/files.h"
#include "support/host.h"
#include "support/path.h"
#include "support/process.h"
#include "support/props.h"
#include "support/smb_conf_reader.h"
#include "support/text.h"
#include "support/trusted_path.h"

namespace kivo {
namespace {

// What one build of smbd says about itself; asked once per base path and process.
struct BuildFacts {
  std::string version;
  std::map<std::string, std::string> paths;
  std::string refusal;
};

// The `smbd -b` entries that name where root reads and writes, and whether each names a file
// (whose last component is then given) or a directory.
struct BuildPathRule {
  const char* name;
  const char* fileName;  // null for a directory
};
const BuildPathRule BUILD_PATH_RULES[] = {{"LIBDIR", nullptr},
                                          {"LOCKDIR", nullptr},
                                          {"STATEDIR", nullptr},
                                          {"PRIVATE_DIR", nullptr},
                                          {"CONFIGFILE", "smb.conf"}};

// The smb.conf parameters that say where Samba keeps its databases, as an administrator may set
// them in [global]: the merge carries them into the generated configuration.
const char* const LOCATION_PARAMETERS[] = {"lock directory", "state directory", "cache directory", "pid directory",
                                           "private dir"};

const ProcessLimits SMBD_LIMITS{std::chrono::seconds(5), 4 * 1024 * 1024};

BuildFacts askBuild(const std::string& basePath) {
  static std::map<std::string, BuildFacts> cache;
  auto found = cache.find(basePath);
  if (found != cache.end()) return found->second;

  BuildFacts facts;
  const std::string smbd = basePath + "/sbin/smbd";
  // smbd runs as root: one that another user could have replaced is not run at all.
  const std::string untrusted = componentRefusal(systemFileSystem(), smbd);
  if (!untrusted.empty()) {
    facts.refusal = "its smbd is not run: " + untrusted;
  } else {
    const ProcessOutput versionRun = runCapture({smbd, "-V"}, SMBD_LIMITS);
    if (versionRun.exited) {
      facts.version = SambaInfo::parseVersion(versionRun.out);
      const ProcessOutput buildRun = runCapture({smbd, "-b"}, SMBD_LIMITS);
      if (buildRun.exited) facts.paths = SambaInfo::parseBuildPaths(buildRun.out);
    }
    facts.refusal = SambaInfo::buildPathsRefusal(facts.paths);
    if (!facts.refusal.empty()) facts.paths.clear();
  }
  cache.emplace(basePath, facts);
  return facts;
}

// An absolute path that names what it says: no "." or ".." component, no control character.
bool plainAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string pathOr(const std::map<std::string, std::string>& paths, const char* name, const std::string& fallback) {
  auto it = paths.find(name);
  return it == paths.end() || it->second.empty() ? fallback : it->second;
}

bool isTrueSetting(const std::string& value) {
  const std::string v = lower(trimWhiteSpace(value));
  return !(v == "false" || v == "no" || v == "off" || v == "0");
}

bool isReleaseOfSeries30(const std::string& version) {
  const VersionNumbers numbers = readVersionNumbers(version);
  return numbers.count >= 2 && numbers.major == 3 && numbers.minor == 0;
}

}  // namespace

SambaInfo::SambaInfo(const std::string& base) : basePath(base) {}

void SambaInfo::populate(const std::string& configFile) {
  if (basePath.empty()) return;
  learnBuild();
  readConfiguration(configFile);
}

void SambaInfo::learnBuild() {
  const BuildFacts facts = askBuild(basePath);
  version = facts.version;
  refusal = facts.refusal;
  // A build that gives no answer is taken to be laid out as configured with prefix = basePath.
  libDir = pathOr(facts.paths, "LIBDIR", basePath + "/lib");
  lockDir = pathOr(facts.paths, "LOCKDIR", basePath + "/var/locks");
  smbConfPath = pathOr(facts.paths, "CONFIGFILE", libDir + "/smb.conf");
  privateDir = pathOr(facts.paths, "PRIVATE_DIR", basePath + "/private");
  buildStateDir_ = pathOr(facts.paths, "STATEDIR", "");
  idmapDir = buildStateDir_.empty() ? lockDir : buildStateDir_;
  secretsPath = privateDir + "/secrets.tdb";
}

namespace {

// Samba's own limit on a chain of config file parameters is the loop it would run into; this
// one only ends a chain that no administrator would build.
constexpr std::size_t MAX_CONFIG_FILES = 10;

}  // namespace

SmbConfVariables SambaInfo::variables(const std::string& netbios) const {
  return SmbConfVariables{netbios, shortLocalHostName(), version};
}

void SambaInfo::readConfiguration(const std::string& configFile) {
  std::string path = configFile.empty() ? smbConfPath : configFile;
  std::string text;
  // An unreadable configuration is treated as an empty one: Samba's defaults then apply. So is
  // an included file that cannot be read: Samba goes on without it.
  try {
    readFileIfExists(path, text);
  } catch (const KIVOException&) {
    text.clear();
  }
  std::string untrusted;
  SmbConfSection global = readGlobal(path, text, untrusted);
  if (!followConfigFiles(path, global, untrusted)) return;
  if (!global.problem.empty()) {
    configProblem = "Samba cannot load " + path + ": " + global.problem;
    return;  // the layout under the base path stays
  }
  if (refusal.empty() && !untrusted.empty()) refusal = path + " includes a file that is not trusted: " + untrusted;
  auto value = [&global](const char* name, const std::string& fallback) {
    auto it = global.parameters.find(normaliseParameterName(name));
    return it == global.parameters.end() ? fallback : it->second;
  };
  // Samba upper-cases these three whatever the file says.
  realm = upper(unquoted(value("realm", "")));
  netbiosName = netbiosNameOf(global);
  workgroup = upper(value("workgroup", "WORKGROUP"));
  templateHomedir = value("template homedir", "/home/%D/%U");
  templateShell = value("template shell", "/bin/false");
  readLocations(value);
}

bool SambaInfo::followConfigFiles(std::string& path, SmbConfSection& global, std::string& untrusted) {
  std::vector<std::string> loaded{path};
  // A config file parameter naming a file that exists makes Samba load that file instead.
  while (global.problem.empty() && untrusted.empty()) {
    const auto named = global.parameters.find("configfile");
    if (named == global.parameters.end()) break;
    const std::string next = unquoted(substituteVariables(named->second, variables(netbiosNameOf(global))));
    std::string text;
    std::string resolved;
    if (next.empty() || next == path ||
        !readRootsFile(systemFileSystem(), next, text, TEXT_FILE_LIMIT, untrusted, &resolved) || resolved == path)
      break;
    loaded.push_back(resolved);
    if (std::find(loaded.begin(), loaded.end() - 1, resolved) != loaded.end() - 1 || loaded.size() > MAX_CONFIG_FILES) {
      std::string chain;
      for (const std::string& file : loaded) chain += (chain.empty() ? "" : " names ") + file;
      configProblem = "Samba cannot load " + loaded.front() + ": its config file parameters go round: " + chain;
      return false;
    }
    path = resolved;
    smbConfPath = resolved;
    global = readGlobal(path, text, untrusted);
  }
  return true;
}

std::string SambaInfo::netbiosNameOf(const SmbConfSection& global) const {
  const auto it = global.parameters.find("netbiosname");
  return it == global.parameters.end() ? PreW2KHostName() : upper(it->second);
}

SmbConfSection SambaInfo::readGlobal(const std::string& path, const std::string& text, std::string& untrusted) const {
  const SmbConfVariables defaults = variables(PreW2KHostName());
  SmbConfSource source;
  source.name = path;
  source.variables = &defaults;
  source.include = [&untrusted](const std::string& included, std::string& content, std::size_t limit) {
    return readRootsFile(systemFileSystem(), included, content, limit, untrusted);
  };
  return readSmbConfSection(text, "global", source);
}

void SambaInfo::readLocations(const std::function<std::string(const char*, const std::string&)>& value) {
  locations.clear();
  // Samba hands these out with the variables of its own host substituted and quotes removed.
  const SmbConfVariables host = variables(netbiosName);
  for (const char* name : LOCATION_PARAMETERS) {
    const std::string set = unquoted(substituteVariables(value(name, ""), host));
    if (set.empty()) continue;
    locations.emplace_back(name, set);
    if (refusal.empty() && !plainAbsolutePath(set))
      refusal = formatMessage(
          "smb.conf sets %s = %s, which is not an absolute path free of \".\", \"..\" and control characters", name,
          set.c_str());
  }
  if (!refusal.empty()) return;  // the layout under the base path stays
  const auto location = [this](const char* name, const std::string& fallback) {
    for (const auto& [set, where] : locations)
      if (set == name) return where;
    return fallback;
  };
  lockDir = location("lock directory", lockDir);
  privateDir = location("private dir", privateDir);
  // A release that keeps its lasting databases apart from the lock files reports STATEDIR; an
  // older one (3.0) has no such directory and keeps winbind's idmap database with the locks.
  idmapDir = buildStateDir_.empty() ? lockDir : location("state directory", buildStateDir_);
  secretsPath = privateDir + "/secrets.tdb";
}

std::string SambaInfo::findLib(const std::string& dir, const std::string& name) {
  const std::string exact = name + ".so";
  std::vector<std::string> entries;
  try {
    entries = listDirectory(dir);
  } catch (const KIVOException&) {
    return "";  // no directory, no library
  }
  std::string best;
  bool exactFound = false;
  for (const std::string& entry : entries) {
    const std::string entryName = Path(entry).name();
    if (entryName == exact) {
      exactFound = true;
      break;
    }
    if (entryName.compare(0, exact.size() + 1, exact + ".") == 0 && entryName.size() > exact.size() + 1 &&
        (best.empty() || ::strverscmp(entryName.c_str(), best.c_str()) > 0))
      best = entryName;
  }
  const std::string chosen = exactFound ? exact : best;
  if (chosen.empty()) return "";
  const std::string path = dir + "/" + chosen;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

bool SambaInfo::contains(const std::string& text, const std::string& fragment) {
  return containsIgnoreCase(text, fragment);
}

std::string SambaInfo::parseVersion(const std::string& output) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const std::string trimmed = trimWhiteSpace(line);
    if (trimmed.compare(0, 8, "Version ") == 0) return trimWhiteSpace(trimmed.substr(8));
  }
  return "";
}

std::map<std::string, std::string> SambaInfo::parseBuildPaths(const std::string& output) {
  std::map<std::string, std::string> paths;
  std::istringstream in(output);
  std::string line;
  bool inPaths = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = trimWhiteSpace(line);
    const bool indented = !line.empty() && isBlankOrTab(line[0]);
    if (!indented) {
      // A heading starts a section; only "Paths:" is read.
      if (!trimmed.empty()) inPaths = trimmed == "Paths:";
      continue;
    }
    const std::size_t colon = trimmed.find(':');
    if (!inPaths || colon == std::string::npos) continue;
    paths[trimWhiteSpace(trimmed.substr(0, colon))] = trimWhiteSpace(trimmed.substr(colon + 1));
  }
  return paths;
}

std::string SambaInfo::buildPathsRefusal(const std::map<std::string, std::string>& paths) {
  for (const BuildPathRule& rule : BUILD_PATH_RULES) {
    const auto it = paths.find(rule.name);
    if (it == paths.end() || it->second.empty()) continue;  // the layout under the base path applies
    const std::string& path = it->second;
    if (!plainAbsolutePath(path))
      return formatMessage(
          "smbd -b reports %s: %s, which is not an absolute path free of \".\", \"..\" and control characters",
          rule.name, path.c_str());
    if (rule.fileName != nullptr && Path(path).name() != rule.fileName)
      return formatMessage("smbd -b reports %s: %s, which is not a file called %s", rule.name, path.c_str(),
                           rule.fileName);
  }
  return "";
}

void SambaInterop::init(const std::string& domain, const std::string& host, const std::string& basePath) {
  sambaInfo = SambaInfo(basePath);
  sambaInfo.populate(EMPTY_STRING);
  interopEnabled = isTrueSetting(readSetting(PN::SAMBA_INTEROP, "true"));
  sambaVersionSupported = isReleaseOfSeries30(sambaInfo.version);
  sameRealm = !sambaInfo.realm.empty() && upper(sambaInfo.realm) == upper(domain);
  sharesMachineAccount = !sambaInfo.version.empty() && upper(sambaInfo.netbiosName) == upper(host);
}

void SambaInterop::describeBuild(const std::string& basePath) {
  sambaInfo = SambaInfo(basePath);
  if (!basePath.empty()) sambaInfo.learnBuild();
  interopEnabled = isTrueSetting(readSetting(PN::SAMBA_INTEROP, "true"));
}

int SambaInterop::smbdKind(const std::string& basePath) {
  struct stat st {};
  const std::string smbd = basePath + "/sbin/smbd";
  if (::lstat(smbd.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return S_ISLNK(st.st_mode) ? 1 : 2;
}

int SambaInterop::findSmbD(const std::string& basePath) {
  const int kind = smbdKind(basePath);
  if (kind == 0) return 0;
  sambaInfo = SambaInfo(basePath);
  sambaInfo.populate(EMPTY_STRING);
  return kind;
}

}  // namespace kivo
