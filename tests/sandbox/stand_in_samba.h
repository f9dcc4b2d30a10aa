// A stand-in Samba 3.0 installation for tests: shell scripts that answer the
// way an installed Samba 3.0 does when asked for its version and build
// options, laid into a Sandbox. Not Samba, and not product code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace tessary_test {

struct StandInSamba {
  std::string basePath = "/opt/zenthra/samba";
  std::string version = "3.0.28a";  // what `smbd -V` prints after "Version "
  // How sbin/smbd behaves:
  //   Normal      -V prints the version, -b the build options
  //   Hang        sleeps for any argument
  //   Flood       prints without end for any argument
  //   Crash       dies of SIGSEGV for any argument
  //   NoBuildInfo answers -V, but -b prints nothing and exits 1
  //   Missing     there is no sbin/smbd at all
  enum class Daemon { Normal, Hang, Flood, Crash, NoBuildInfo, Missing } daemon = Daemon::Normal;
  // sbin/smbd as an absolute symlink to <base>/sbin/smbd.real, the script.
  bool smbdAsSymlink = false;
  std::optional<std::string> smbConf;  // content of <base>/lib/smb.conf when set
  // A STATEDIR line in `smbd -b`, as a later release that keeps its lasting databases apart
  // from the locks reports it; none when empty.
  std::string stateDir;
  std::vector<std::string> binCommands = {"smbclient", "net", "smbpasswd", "nmblookup", "wbinfo"};
  std::vector<std::string> sbinCommands = {"nmbd", "winbindd"};  // smbd is made unless Missing

  // Writes the tree: bin/, sbin/, lib/, var/locks/, private/ (0700), swat/
  // under basePath, sbin/smbd, and a script printing its own name for each
  // of binCommands and sbinCommands.
  void layInto(Sandbox& sb) const;
  // The `smbd -b` text, in the Samba 3.0 form.
  std::string buildInfo() const;
  // The sbin/smbd script for this configuration.
  std::string smbdScript() const;
};

}  // namespace tessary_test
