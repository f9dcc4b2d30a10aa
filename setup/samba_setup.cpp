#include "setup/samba_setup.h"

#include <unistd.h>

#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/files/run_places.h"
#include "setup/idexport/export_run.h"
#include "setup/interop_report.h"
#include "setup/preview/preview.h"
#include "setup/secrets/secrets_steps.h"
#include "setup/smbconf/smb_conf_steps.h"
#include "setup/sysconf/sysconf_steps.h"
#include "setup/system_paths.h"
#include "support/agent.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/host.h"
#include "support/interrupts.h"
#include "support/path.h"
#include "support/programs.h"
#include "support/props.h"
#include "support/text.h"
#include "support/trusted_path.h"

const char* const DEFAULT_SAMBA_BASE_PATH = syspath::DEFAULT_SAMBA_BASE;

void SambaSetup::init() {
  initFromSettings();
  try {
    initFromAgent();
  } catch (const kivo::AgentStoppedAnswering& failure) {
    if (run_.params.qrxRequired) THROW_SETUP(rc::AGENT_UNREACHABLE, "%s", failure.what());
  } catch (const kivo::IOException&) {
    if (run_.params.qrxRequired)
      THROW_SETUP(rc::AGENT_UNREACHABLE, "Quorix is not joined to a domain or KALDRIN is not running");
    // Operations that do not need the agent go on with what was learnt so far.
  }
}

void SambaSetup::initForRestore() {
  initFromSettings();
  // Undoing depends on nothing that a configure run changed or that may have broken since: not
  // the agent, its libraries or smb.conf. The Samba build only says where its smb.conf is.
  kivo::SambaInterop& interop = run_.host.interop;
  interop.describeBuild(run_.params.basePath);
  if (!interop.interopEnabled)
    THROW_SETUP(rc::INTEROP_DISABLED, "Samba interoperability is disabled in Quorix configuration file");
  if (!interop.sambaInfo.refusal.empty())
    THROW_SETUP(rc::SAMBA_WRONG_VERSION, "The Samba under %s cannot be used: %s", interop.sambaInfo.basePath.c_str(),
                interop.sambaInfo.refusal.c_str());
}

void SambaSetup::initFromSettings() {
  SetupParams& params = run_.params;
  run_.host.sambaBasePath = kivo::readSetting(kivo::PN::SAMBA_BASE_PATH, DEFAULT_SAMBA_BASE_PATH);
  if (params.basePath.empty()) params.basePath = run_.host.sambaBasePath;

  if (!params.uidFile.empty()) run_.progress("Samba User Export File = %s", params.uidFile.c_str());
  if (!params.gidFile.empty()) run_.progress("Samba Group Export File = %s", params.gidFile.c_str());
  checkPathsToWrite();
  run_.logger()->log(kivo::Logger::PROGRESS, "SambaSetup: Use existing SMB.CONF file = %s",
                     kivo::trueFalse(params.existing));
  run_.logger()->log(kivo::Logger::PROGRESS, "SambaSetup: verbose=%s force=%s qrxRequired=%s\n",
                     kivo::trueFalse(params.verbose), kivo::trueFalse(params.force),
                     kivo::trueFalse(params.qrxRequired));
}

void SambaSetup::checkPathsToWrite() {
  // Each of these is written by root: none may lead through a directory or a link that
  // another user controls. A path that passes stays as given; only root or the running user
  // could change where it leads.
  SetupParams& params = run_.params;
  for (const std::string* path : {&params.uidFile, &params.gidFile, &params.tdbFile, &params.basePath}) {
    if (path->empty()) continue;
    try {
      kivo::resolveTrustedPath(run_.fs, *path, ::getuid());
    } catch (const kivo::KIVOException& failure) {
      THROW_SETUP(rc::UNTRUSTED_PATH, "Refusing %s: %s", path->c_str(), failure.what());
    }
  }
}

void SambaSetup::initFromAgent() {
  HostFacts& host = run_.host;
  // First pass with placeholder names, before the agent is asked anything.
  host.interop.init("TempDomain", "TempHost", run_.params.basePath);
  discovery::findLibVELAPI(run_);
  discovery::getIDMapVerInfo(run_);
  host.domain = kivo::upper(kivo::loadSetting("domain"));
  host.realm = kivo::upper(host.domain);
  host.hostName = kivo::loadSetting("host");
  host.shortHostName = kivo::PreW2KHostName();
  kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
  host.ntlmDomain = session.getNtlmDomain(host.domain);
  // Checked by the operations that write them; the others only look, and the report shows them.
  agentValuesLearnt_ = true;
  const bool usable = discovery::agentValuesUsable(run_);
  host.interop.init(host.domain, host.shortHostName, run_.params.basePath);
  if (!host.interop.interopEnabled)
    THROW_SETUP(rc::INTEROP_DISABLED, "Samba interoperability is disabled in Quorix configuration file");
  // The computer object is searched for by these names: never by one that cannot be used.
  if (usable) secrets::getComputerInfo(run_);
  session.close();
}

void SambaSetup::requireUsableAgentValues() const {
  if (agentValuesLearnt_) discovery::checkAgentValues(run_);
}

void SambaSetup::displayInteropInfo() {
  if (agentValuesLearnt_) discovery::warnAboutAgentValues(run_);
  ::displayInteropInfo(run_);
}

void SambaSetup::findConflictingSambas() { discovery::findConflictingSambas(run_); }

void SambaSetup::findSupportedSamba() { discovery::findSupportedSamba(run_); }

void SambaSetup::setupSamba() {
  requireUsableAgentValues();
  files::checkRootUser();
  discovery::findSupportedSamba(run_);
  discovery::findConflictingSambas(run_);
  // The values of the steps after the password change are learnt and checked before the first
  // change: that one change cannot be undone.
  const std::vector<secrets::Record> records = secrets::prepareSecretsRecords(run_);
  beginJournal();
  std::vector<std::string> leftWithWinbind;
  try {
    leftWithWinbind = configure(records);
    commitJournal();
  } catch (...) {
    rollBackAndRethrow();
  }
  if (leftWithWinbind.empty()) return;
  std::string files;
  for (const std::string& path : leftWithWinbind) files += (files.empty() ? "" : ", ") + path;
  if (run_.checking()) {
    run_.actions.push_back("leave pam_winbind in " + files + " and end with exit code 183");
    return;
  }
  THROW_SETUP(rc::PAM_WINBIND_LEFT, "pam_winbind is still used by PAM files left as they were: %s", files.c_str());
}

std::vector<std::string> SambaSetup::configure(const std::vector<secrets::Record>& records) {
  hostconfig::disableWinbindNSS(run_);
  std::vector<std::string> leftWithWinbind = hostconfig::disableWinbindPAM(run_);
  genExportFiles(true);
  smbconf::modifySmbConf(run_);
  hostconfig::updateZenthraConf(run_);
  discovery::genSymLinks(run_);
  stopIfInterrupted();
  if (run_.checking())
    run_.actions.push_back("set a new machine password (an action of every configure run, not a pending change)");
  else
    syncPassword();
  secrets::writeSecretsRecords(run_, records);
  // A signal during the last change is no less an interruption.
  stopIfInterrupted();
  return leftWithWinbind;
}

void SambaSetup::beginJournal() {
  if (run_.journal == nullptr) return;
  try {
    const std::vector<std::string> places = files::configureRunPlaces(run_);
    run_.journal->begin(places);
    try {
      run_.journal->keepAtOnce(files::filesToKeepAtOnce(run_, places), files::temporariesOf(run_, places));
    } catch (...) {
      run_.journal->rollBack(nullptr);  // nothing has changed: the journal goes
      throw;
    }
  } catch (const kivo::UntrustedPath& refusal) {
    THROW_SETUP(rc::UNTRUSTED_PATH, "%s", refusal.what());
  } catch (const kivo::KIVOException& failure) {
    THROW_STEP_FAILED(rc::BACKUP_FAILED, failure, "Cannot start the journal of this run in %s",
                      syspath::JOURNAL_DIRECTORY);
  }
}

void SambaSetup::commitJournal() {
  if (run_.journal == nullptr) return;
  std::string removalFailure;
  run_.journal->commit(removalFailure);
  if (!removalFailure.empty())
    run_.warn(kivo::Logger::WARNING,
              "Warning: the journal of this run in %s could not be removed (%s); the run stands, and the next run "
              "removes the journal",
              syspath::JOURNAL_DIRECTORY, removalFailure.c_str());
}

void SambaSetup::rollBackAndRethrow() {
  if (run_.journal == nullptr || !run_.journal->active()) throw;
  // What the run exported goes back with the rest.
  run_.report.exported = false;
  if (reportRollBack(run_.journal->rollBack(undoAction()), "")) throw;
  std::string failure;
  try {
    throw;
  } catch (const RunInterrupted& interruption) {
    failure = std::string("Interrupted by ") + kivo::signalName(interruption.signal);
  } catch (const kivo::JournalFailure& journalFailure) {
    failure = journalFailure.message();
  } catch (const std::exception& stepFailure) {
    failure = stepFailure.what();
  }
  THROW_SETUP(rc::ROLLBACK_INCOMPLETE, "%s; %s", failure.c_str(), incompleteRollBack("the run").c_str());
}

std::string SambaSetup::incompleteRollBack(const char* whose) {
  return kivo::formatMessage(
      "not everything %s had changed could be put back: the journal in %s keeps the originals of what is not back, "
      "and the next run of tessary tries again",
      whose, syspath::JOURNAL_DIRECTORY);
}

kivo::RunJournal::ActionUndo SambaSetup::undoAction() {
  return [this](const std::string& kind, const std::string& path, std::string& why) {
    return discovery::undoJournalAction(run_, kind, path, why);
  };
}

bool SambaSetup::reportRollBack(const kivo::RunJournal::Outcome& outcome, const char* whose) {
  run_.report.rolledBack = outcome.undone;
  for (const std::string& warning : outcome.warnings) run_.warn(kivo::Logger::WARNING, "Warning: %s", warning.c_str());
  std::string text =
      "Rolled back " + std::to_string(outcome.undone) + " change" + (outcome.undone == 1 ? "" : "s") + whose;
  if (!outcome.complete()) text += "; " + std::to_string(outcome.failed) + " could not be put back";
  text += ".";
  run_.logger()->record(outcome.complete() ? kivo::Logger::NOTICE : kivo::Logger::ERROR, "%s", text.c_str());
  kivo::writeConsoleLine(stderr, text);
  return outcome.complete();
}

void SambaSetup::recoverUnfinishedRun(kivo::RunJournal& journal) {
  kivo::writeConsoleLine(stderr, "A configure run did not finish: putting back what it changed.");
  // Put back for real, whatever file system this run changes files through.
  Run real(run_.params, kivo::systemFileSystem(), kivo::systemPrograms());
  const auto undo = [&real](const std::string& kind, const std::string& path, std::string& why) {
    return discovery::undoJournalAction(real, kind, path, why);
  };
  const std::string whose = " of the configure run that did not finish";
  if (!reportRollBack(journal.rollBack(undo, files::recoveryScope(journal.places())), whose.c_str()))
    THROW_SETUP(rc::ROLLBACK_INCOMPLETE, "Putting back a configure run that did not finish: %s",
                incompleteRollBack("it").c_str());
}

void SambaSetup::previewUnfinishedRun(kivo::RunJournal& journal) {
  run_.unfinishedUndo = journal.pendingUndo(files::recoveryScope(journal.places()));
  const std::size_t count = run_.unfinishedUndo.size();
  kivo::writeConsoleLine(stderr, "A configure run did not finish: a real run first puts back " + std::to_string(count) +
                                     " change" + (count == 1 ? "" : "s") + ".");
  std::string paths;
  for (const std::string& path : run_.unfinishedUndo) paths += (paths.empty() ? "" : ", ") + path;
  run_.pending.push_back("put back what the configure run that did not finish changed" +
                         (paths.empty() ? std::string(" (its journal only)") : ": " + paths));
}

bool SambaSetup::reportPendingChanges(const std::vector<kivo::RecordingFileSystem::Change>& changes) {
  return preview::reportPendingChanges(run_, changes);
}

void SambaSetup::syncPassword() {
  requireUsableAgentValues();
  secrets::syncPassword(run_);
}

void SambaSetup::restoreBackups() {
  files::checkRootUser();
  int restored = 0;
  restored += files::restoreEditedFile(run_, syspath::NSSWITCH) ? 1 : 0;
  restored += files::restoreSmbConf(run_) ? 1 : 0;
  restored += files::restoreEditedFile(run_, kivo::AGENT_CONFIG_PATH) ? 1 : 0;
  restored += hostconfig::restorePamAuthUpdateState(run_);
  std::vector<std::string> entries;
  try {
    entries = run_.fs.list(syspath::PAM_DIRECTORY);
  } catch (const kivo::KIVOException&) {
    entries = {syspath::PAM_CONF};
  }
  // The listing is taken first: restoring renames entries of the directory being listed.
  for (const std::string& entry : entries) restored += files::restoreEditedFile(run_, entry) ? 1 : 0;
  restored += hostconfig::restorePamRecords(run_);
  if (run_.params.basePath.compare(0, 4, "/usr") != 0) restored += discovery::restoreCommandLinks(run_);
  // A configure run that did not finish was put back first: what this run gave back.
  if (restored == 0 && run_.report.rolledBack <= 0)
    THROW_SETUP(rc::NOTHING_RESTORED, "Nothing to restore: no backup made by tessary was found");
  run_.progress("Restored %d file%s.", restored, restored == 1 ? "" : "s");
}

void SambaSetup::genExportFiles(bool backup) {
  requireUsableAgentValues();
  idexport::ExportRun(run_).genExportFiles(backup);
}
