// Has the agent set a new random machine password, shared by Samba and the agent.
#include "setup/samba_setup.h"
#include "support/agent.h"
#include "support/shredder.h"

void SambaSetup::syncPassword() {
  checkRootUser();
  makeDirPath(interop.sambaInfo.secretsPath);
  kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
  session.authenticateProcess();
  // Held only in the shredder, which wipes it on every way out; never logged or shown.
  const kivo::Shredder password = kivo::Random::newPassword();
  const int result = session.setMachinePassword(password);
  if (result != 0) THROW_SETUP(rc::PASSWORD_SYNC_FAILED, "Synchronize machine password failed (rc=%d)", result);
  progress("Synchronized Quorix and Samba machine account password");
  session.close();
}
