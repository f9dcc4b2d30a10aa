#pragma once
// What the run finds on the host before it changes anything: the agent's components, the
// supported Samba and others, the values the agent gives; and the command links into the
// system's command directories.
#include <memory>
#include <string>

#include "support/outside_values.h"

class Run;
struct _IDMapQrxVersionInfo;
namespace kivo {
class DpkgFrontendLock;
}  // namespace kivo

namespace discovery {

void findLibVELAPI(Run& run);
void checkVELAPILibrary(Run& run);
std::string findIDMapper(Run& run);
void getIDMapVerInfo(Run& run);
/// The expected Samba version: the agent's samba.version setting, else the module's.
std::string getSupportedSambaVer(_IDMapQrxVersionInfo* info);
void findSupportedSamba(Run& run);
void findConflictingSambas(Run& run);

/// Throws when a name the agent gave (or the host's NetBIOS name) cannot go where it is
/// written; the operations that write them call it before anything is changed.
void checkAgentValues(const Run& run);
/// Whether checkAgentValues would pass. The operations that only look (-i, -s, -o) go on without
/// the names that cannot be used, and nothing is asked of the agent with them.
bool agentValuesUsable(const Run& run);
/// The interop report's warning for every name that checkAgentValues would refuse, showing the
/// value made printable and why.
void warnAboutAgentValues(Run& run);
/// Throws code, naming field ("The agent's setting host") and showing value made printable,
/// when value cannot be used so.
void checkOutsideValue(const char* field, const std::string& value, kivo::ValueUse use, int code);

/// Links the supported Samba's commands into /usr/sbin and /usr/bin.
void genSymLinks(Run& run);
/// The command links removed and the commands they had moved aside put back: how many.
int restoreCommandLinks(Run& run);

/// Undoes a change of a configure run's journal that is no file: the dpkg diversion of a
/// command link (kind "diversion"). False, with why, when it could not be undone.
bool undoJournalAction(Run& run, const std::string& kind, const std::string& path, std::string& why);

/// dpkg's frontend lock, held by the caller while it runs pam-auth-update or dpkg-divert, so
/// that no package run (whose maintainer scripts run them too) interleaves; throws (code 180),
/// saying it could not do what, when a package run keeps the lock past its wait.
std::unique_ptr<kivo::DpkgFrontendLock> keepPackageRunsOut(const char* what);

}  // namespace discovery
