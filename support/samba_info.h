#pragma once
// What the support library knows about a Samba installation and how it fits the agent.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/smb_conf_reader.h"

namespace kivo {

/// The installation under one base path: its version and paths as the build reports them
/// (smbd -V and -b), and the [global] settings of its smb.conf.
class SambaInfo {
 public:
  explicit SambaInfo(const std::string& basePath = std::string());

  /// Learns the installation. configFile names an smb.conf to read instead of the build's
  /// own; empty means the build's. An empty base path names no installation: nothing is learnt.
  void populate(const std::string& configFile);
  /// Learns only what the build says of itself (smbd -V and -b): its version and paths. Its
  /// smb.conf is not read.
  void learnBuild();

  /// Reads the [global] settings of the smb.conf at path (configFile, else smbConfPath) as
  /// Samba reads them, includes and all, over what the build said: realm, names, templates and
  /// the database locations. A file that cannot be read counts as empty. When it names another
  /// file that exists in its config file parameter, Samba loads that one instead, and so does
  /// this (smbConfPath then names it).
  void readConfiguration(const std::string& configFile);

  /// Path of a loadable library called name (name.so, else the newest name.so.<version>)
  /// in dir, or "" when there is none.
  static std::string findLib(const std::string& dir, const std::string& name);
  /// True when fragment occurs in text, letter case ignored.
  static bool contains(const std::string& text, const std::string& fragment);

  /// Version text of `smbd -V` output ("Version 3.0.28a" gives "3.0.28a"); "" when absent.
  static std::string parseVersion(const std::string& output);
  /// NAME: value pairs of the "Paths:" section of `smbd -b` output.
  static std::map<std::string, std::string> parseBuildPaths(const std::string& output);
  /// Why the paths a build reports cannot be taken; "" when they can. Each of LIBDIR, LOCKDIR,
  /// PRIVATE_DIR and CONFIGFILE that is reported must be absolute, without "." or ".." components
  /// or control characters, and CONFIGFILE's last component must be "smb.conf": they are the
  /// places root reads and writes Samba's modules, databases and configuration.
  static std::string buildPathsRefusal(const std::map<std::string, std::string>& paths);

  std::string basePath;
  std::string version;
  std::string realm;
  std::string netbiosName;
  std::string workgroup;
  std::string libDir;
  std::string lockDir;
  /// Where winbind's idmap database lives: the lock directory in a release without a state
  /// directory, such as 3.0, else the state directory.
  std::string idmapDir;
  std::string privateDir;
  std::string smbConfPath;
  std::string secretsPath;
  std::string templateHomedir;
  std::string templateShell;
  /// The location parameters (lock directory, state directory, cache directory, pid directory,
  /// private dir) that smb.conf's [global] sets, by main name in that order, with their values
  /// as Samba uses them (variables substituted, quotes removed).
  std::vector<std::pair<std::string, std::string>> locations;
  /// Why the build was not asked about itself (its smbd could have been changed by a user
  /// other than root), its answer not taken, or its smb.conf cannot be used (Samba would not
  /// load it, it includes a file that a user other than root could have placed or changed, or
  /// it sets a location that is not a plain absolute path); "" when none of these.
  /// When set, version is what it reported, if anything, and the paths are not to be used.
  std::string refusal;
  /// Why Samba would not load its smb.conf at all (includes that go round, nest too deep or add
  /// up to too much; config file parameters that go round); "" when it would. When set, the
  /// settings and paths are the build's, not the file's.
  std::string configProblem;

  /// The variables Samba substitutes on this host, with netbios for %L.
  SmbConfVariables variables(const std::string& netbios) const;

 private:
  /// Reads the files that config file parameters name instead of path, as Samba loads them;
  /// false, with configProblem set, when they name each other round.
  bool followConfigFiles(std::string& path, SmbConfSection& global, std::string& untrusted);
  SmbConfSection readGlobal(const std::string& path, const std::string& text, std::string& untrusted) const;
  std::string netbiosNameOf(const SmbConfSection& global) const;
  void readLocations(const std::function<std::string(const char*, const std::string&)>& value);

  std::string buildStateDir_;
};

/// How Samba and the agent fit together on this host.
class SambaInterop {
 public:
  SambaInterop() = default;

  /// Describes the installation under basePath and decides the four flags for the agent's
  /// domain and (pre-Windows 2000) host name.
  void init(const std::string& domain, const std::string& host, const std::string& basePath);
  /// Describes only the build under basePath (SambaInfo::learnBuild) and whether the settings
  /// switch interop on; the other flags stay false.
  void describeBuild(const std::string& basePath);
  /// 0 when basePath/sbin/smbd is missing, 1 when it is a symbolic link, 2 when it is another
  /// file; when found, sambaInfo describes that build.
  int findSmbD(const std::string& basePath);
  /// What findSmbD answers for basePath, without describing the build (nothing is run).
  static int smbdKind(const std::string& basePath);

  SambaInfo sambaInfo;
  bool interopEnabled = false;
  bool sambaVersionSupported = false;
  bool sameRealm = false;
  bool sharesMachineAccount = false;
};

}  // namespace kivo
