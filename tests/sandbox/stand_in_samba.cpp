#include "tests/sandbox/stand_in_samba.h"

#include "setup/system_paths.h"

namespace tessary_test {
namespace {

// Quotes s for /bin/sh.
std::string shQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

constexpr const char* kHeredocEnd = "TESSARY_STAND_IN_END";

}  // namespace

std::string StandInSamba::buildInfo() const {
  const std::string& b = basePath;
  const std::string src = "/usr/src/samba-" + version + "/source";
  // clang-format off
  return "Build environment:\n"
         "   Built by:    root@build\n"
         "   Built on:    Mon Jan  1 00:00:00 UTC 2007\n"
         "   Built using: gcc\n"
         "   Build host:  Linux build 2.6.18\n"
         "   SRCDIR:      " + src + "\n"
         "   BUILDDIR:    " + src + "\n"
         "\n"
         "Paths:\n"
         "   SBINDIR: " + b + "/sbin\n"
         "   BINDIR: " + b + "/bin\n"
         "   SWATDIR: " + b + "/swat\n"
         "   CONFIGFILE: " + b + "/lib/smb.conf\n"
         "   LOGFILEBASE: " + b + "/var\n"
         "   LMHOSTSFILE: " + b + "/lib/lmhosts\n"
         "   LIBDIR: " + b + "/lib\n"
         "   SHLIBEXT: so\n"
         "   LOCKDIR: " + b + "/var/locks\n"
         "   PIDDIR: " + b + "/var/locks\n" + (stateDir.empty() ? "" : "   STATEDIR: " + stateDir + "\n") +
         "   SMB_PASSWD_FILE: " + b + "/private/smbpasswd\n"
         "   PRIVATE_DIR: " + b + "/private\n"
         "\n"
         "System Headers:\n"
         "   HAVE_SYS_ACL_H\n"
         "   HAVE_SYS_CAPABILITY_H\n"
         "\n"
         "Builtin modules:\n"
         "   pdb_smbpasswd pdb_tdbsam idmap_tdb\n";
  // clang-format on
}

std::string StandInSamba::smbdScript() const {
  std::string s = "#!/bin/sh\n# Test stand-in for Samba 3.0 smbd.\n";
  switch (daemon) {
    case Daemon::Hang:
      return s + "exec sleep 1000000\n";
    case Daemon::Flood:
      return s + "exec yes 'smbd stand-in flooding its output with this line'\n";
    case Daemon::Crash:
      // No core file: the test only wants the signal.
      return s + "ulimit -c 0\nkill -SEGV $$\n";
    case Daemon::Normal:
    case Daemon::NoBuildInfo:
    case Daemon::Missing:
      break;
  }
  s += "case \"$1\" in\n"
       "  -V|--version) printf 'Version %s\\n' " +
       shQuote(version) + " ;;\n";
  if (daemon == Daemon::NoBuildInfo)
    s += "  -b|--build-options) exit 1 ;;\n";
  else
    s += "  -b|--build-options) cat <<'" + std::string(kHeredocEnd) + "'\n" + buildInfo() + kHeredocEnd + "\n  ;;\n";
  return s + "  *) exit 0 ;;\nesac\n";
}

void StandInSamba::layInto(Sandbox& sb) const {
  const std::string& b = basePath;
  // tessary links every command of the tree into the link directories: what the host has at
  // those names is the test's to lay, not the machine's.
  for (const syspath::CommandLinkPass& pass : syspath::COMMAND_LINK_PASSES) {
    const bool sbin = std::string(pass.sourceSuffix) == "/sbin";
    std::vector<std::string> names = sbin ? sbinCommands : binCommands;
    if (sbin) names.insert(names.end(), {"smbd", "smbd.real"});
    for (const std::string& name : names) sb.remove(std::string(pass.linkDirectory) + "/" + name);
  }
  for (const char* dir : {"/bin", "/sbin", "/lib", "/var", "/var/locks", "/swat"}) sb.makeDir(b + dir, 0755);
  sb.makeDir(b + "/private", 0700);
  auto nameScript = [](const std::string& name) { return "#!/bin/sh\n# Test stand-in.\necho " + shQuote(name) + "\n"; };
  for (auto& c : binCommands) sb.writeFile(b + "/bin/" + c, nameScript(c), 0755);
  for (auto& c : sbinCommands) sb.writeFile(b + "/sbin/" + c, nameScript(c), 0755);
  if (daemon != Daemon::Missing) {
    if (smbdAsSymlink) {
      sb.writeFile(b + "/sbin/smbd.real", smbdScript(), 0755);
      sb.makeSymlink(b + "/sbin/smbd.real", b + "/sbin/smbd");
    } else {
      sb.writeFile(b + "/sbin/smbd", smbdScript(), 0755);
    }
  }
  if (smbConf) sb.writeFile(b + "/lib/smb.conf", *smbConf, 0644);
}

}  // namespace tessary_test
