// Has the agent set a new random machine password, shared by Samba and the agent.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/secrets/secrets_steps.h"
#include "setup/setup_exceptions.h"
#include "support/agent.h"
#include "support/programs.h"
#include "support/shredder.h"

namespace {

// Keeps the password out of core files and away from other processes of the same user
// (ptrace, /proc/<pid>/mem): the process is made not dumpable and its core size limit 0.
// Neither is undone: the run ends soon after, and nothing later in it needs them.
void keepOutOfCoreFiles() {
  const rlimit noCore{0, 0};
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0)
    THROW_SETUP(rc::PASSWORD_SYNC_FAILED, "Cannot keep the machine password out of core files: %s",
                kivo::reasonOf(errno));
}

}  // namespace

void secrets::syncPassword(Run& run) {
  files::checkRootUser();
  files::makeDirPath(run, run.host.interop.sambaInfo.secretsPath);
  kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
  session.authenticateProcess();
  keepOutOfCoreFiles();
  // Held only in the shredder, which wipes it on every way out; never logged or shown.
  const kivo::Shredder password = kivo::Random::newPassword();
  // The agent stores the new password in Samba's secrets database itself.
  run.watch(run.host.interop.sambaInfo.secretsPath);
  const int result = run.programs.setMachinePassword(session, password);
  if (result != 0) THROW_SETUP(rc::PASSWORD_SYNC_FAILED, "Synchronize machine password failed (rc=%d)", result);
  run.progress("Synchronized Quorix and Samba machine account password");
  session.close();
}
