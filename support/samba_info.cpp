#include "support/samba_info.h"

#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "support/exception.h"
#include "support/files.h"
#include "support/host.h"
#include "support/path.h"
#include "support/process.h"
#include "support/props.h"
#include "support/smb_conf_reader.h"
#include "support/text.h"

namespace kivo {
namespace {

// What one build of smbd says about itself; asked once per base path and process.
struct BuildFacts {
  std::string version;
  std::map<std::string, std::string> paths;
};

const ProcessLimits SMBD_LIMITS{std::chrono::seconds(5), 4 * 1024 * 1024};

BuildFacts askBuild(const std::string& basePath) {
  static std::map<std::string, BuildFacts> cache;
  auto found = cache.find(basePath);
  if (found != cache.end()) return found->second;

  BuildFacts facts;
  const std::string smbd = basePath + "/sbin/smbd";
  const ProcessOutput versionRun = runCapture({smbd, "-V"}, SMBD_LIMITS);
  if (versionRun.exited) {
    facts.version = SambaInfo::parseVersion(versionRun.out);
    const ProcessOutput buildRun = runCapture({smbd, "-b"}, SMBD_LIMITS);
    if (buildRun.exited) facts.paths = SambaInfo::parseBuildPaths(buildRun.out);
  }
  cache.emplace(basePath, facts);
  return facts;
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
  // A build that gives no answer is taken to be laid out as configured with prefix = basePath.
  libDir = pathOr(facts.paths, "LIBDIR", basePath + "/lib");
  lockDir = pathOr(facts.paths, "LOCKDIR", basePath + "/var/locks");
  smbConfPath = pathOr(facts.paths, "CONFIGFILE", libDir + "/smb.conf");
  secretsPath = pathOr(facts.paths, "PRIVATE_DIR", basePath + "/private") + "/secrets.tdb";
}

void SambaInfo::readConfiguration(const std::string& configFile) {
  std::string text;
  const std::string path = configFile.empty() ? smbConfPath : configFile;
  // An unreadable configuration is treated as an empty one: Samba's defaults then apply.
  try {
    readFileIfExists(path, text);
  } catch (const KIVOException&) {
    text.clear();
  }
  const auto global = readSmbConfSection(text, "global");
  auto value = [&global](const char* name, const std::string& fallback) {
    auto it = global.find(normaliseParameterName(name));
    return it == global.end() ? fallback : it->second;
  };
  realm = value("realm", "");
  netbiosName = value("netbios name", PreW2KHostName());
  workgroup = value("workgroup", "WORKGROUP");
  templateHomedir = value("template homedir", "/home/%D/%U");
  templateShell = value("template shell", "/bin/false");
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

void SambaInterop::init(const std::string& domain, const std::string& host, const std::string& basePath) {
  sambaInfo = SambaInfo(basePath);
  sambaInfo.populate(EMPTY_STRING);
  interopEnabled = isTrueSetting(readSetting(PN::SAMBA_INTEROP, "true"));
  sambaVersionSupported = isReleaseOfSeries30(sambaInfo.version);
  sameRealm = !sambaInfo.realm.empty() && upper(sambaInfo.realm) == upper(domain);
  sharesMachineAccount = !sambaInfo.version.empty() && upper(sambaInfo.netbiosName) == upper(host);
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
