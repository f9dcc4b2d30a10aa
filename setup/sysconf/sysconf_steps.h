#pragma once
// The edits of the host's own configuration: the name-service switch, PAM (with
// pam-auth-update where it manages the files) and the agent's configuration file.
#include <string>
#include <vector>

#include "setup/sysconf/pam_stack.h"

class Run;
namespace kivo {
class FileSystem;
}  // namespace kivo

namespace hostconfig {

void disableWinbindNSS(Run& run);
/// Records the run's Samba base path in the agent's configuration file.
void updateZenthraConf(Run& run);

/// Takes pam_winbind out of every PAM file libpam reads. Returns the files that still use it:
/// those no edit could take it out of without changing who can log in, and those that could
/// not be read or written.
std::vector<std::string> disableWinbindPAM(Run& run);
/// The same for one file, judged within the configuration as it is now.
std::vector<std::string> processPAMFile(Run& run, const std::string& path);
/// The PAM configuration as libpam would read it now.
pamstack::Tree readPamConfiguration(kivo::FileSystem& fs);
/// Puts back the PAM files outside /etc/pam.d that the run's records name; how many.
int restorePamRecords(Run& run);

/// When pam-auth-update's state has its winbind profile enabled: disables it through
/// pam-auth-update, its files and state backed up first. True when pam-auth-update took
/// pam_winbind out of the files it manages (in a check run: would be asked to).
bool disableWinbindProfile(Run& run);
/// pam-auth-update's state files and the /etc/pam.d/common-* files it writes.
std::vector<std::string> pamAuthUpdateFiles();
/// pam-auth-update's state files put back: how many.
int restorePamAuthUpdateState(Run& run);

}  // namespace hostconfig
