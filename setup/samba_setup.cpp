#include "setup/samba_setup.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "setup/progress.h"
#include "setup/system_paths.h"
#include "support/agent.h"
#include "support/console.h"
#include "support/file_system.h"
#include "support/host.h"
#include "support/outside_values.h"
#include "support/props.h"
#include "support/text.h"
#include "support/trusted_path.h"

const char* const DEFAULT_SAMBA_BASE_PATH = syspath::DEFAULT_SAMBA_BASE;

SambaSetup::SambaSetup() : SambaSetup(kivo::systemFileSystem()) {}
SambaSetup::SambaSetup(kivo::FileSystem& fs) : logger_(kivo::Logger::GetLogger("samba.setup")), fs_(fs) {}
SambaSetup::~SambaSetup() = default;

void SambaSetup::progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kivo::vreportProgress(logger_, params != nullptr && params->verbose, format, args);
  va_end(args);
}

void SambaSetup::detail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kivo::vreportAtLevel(logger_, kivo::Logger::DETAIL, params != nullptr && params->verbose, format, args);
  va_end(args);
}

void SambaSetup::exportDetail(const char* format, ...) {
  if (params == nullptr || !params->verbose) return;
  char text[kivo::MESSAGE_BUFFER_SIZE * 2];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  kivo::writeConsoleLine(stderr, text);
}

idexport::ExportProgress SambaSetup::exportProgress(const char* what, std::size_t total) {
  const bool verbose = params != nullptr && params->verbose;
  return idexport::ExportProgress(logger_, what, total, !verbose && ::isatty(STDERR_FILENO) == 1);
}

void SambaSetup::init(SetupParams* runParams) {
  initFromSettings(runParams);
  try {
    initFromAgent();
  } catch (const kivo::AgentStoppedAnswering& failure) {
    if (params->qrxRequired) THROW_SETUP(rc::AGENT_UNREACHABLE, "%s", failure.what());
  } catch (const kivo::IOException&) {
    if (params->qrxRequired)
      THROW_SETUP(rc::AGENT_UNREACHABLE, "Quorix is not joined to a domain or KALDRIN is not running");
    // Operations that do not need the agent go on with what was learnt so far.
  }
}

void SambaSetup::initForRestore(SetupParams* runParams) {
  initFromSettings(runParams);
  // Undoing depends on nothing that a configure run changed or that may have broken since: not
  // the agent, its libraries or smb.conf. The Samba build only says where its smb.conf is.
  interop.describeBuild(params->basePath);
  if (!interop.interopEnabled)
    THROW_SETUP(rc::INTEROP_DISABLED, "Samba interoperability is disabled in Quorix configuration file");
  if (!interop.sambaInfo.refusal.empty())
    THROW_SETUP(rc::SAMBA_WRONG_VERSION, "The Samba under %s cannot be used: %s", interop.sambaInfo.basePath.c_str(),
                interop.sambaInfo.refusal.c_str());
}

void SambaSetup::initFromSettings(SetupParams* runParams) {
  logger_ = kivo::Logger::GetLogger("samba.setup");
  params = runParams;
  sambaBasePath = kivo::readSetting(kivo::PN::SAMBA_BASE_PATH, DEFAULT_SAMBA_BASE_PATH);
  if (params->basePath.empty()) params->basePath = sambaBasePath;

  if (!params->uidFile.empty()) progress("Samba User Export File = %s", params->uidFile.c_str());
  if (!params->gidFile.empty()) progress("Samba Group Export File = %s", params->gidFile.c_str());
  checkPathsToWrite();
  logger_->log(kivo::Logger::PROGRESS, "SambaSetup: Use existing SMB.CONF file = %s",
               kivo::trueFalse(params->existing));
  logger_->log(kivo::Logger::PROGRESS, "SambaSetup: verbose=%s force=%s qrxRequired=%s\n",
               kivo::trueFalse(params->verbose), kivo::trueFalse(params->force), kivo::trueFalse(params->qrxRequired));
}

void SambaSetup::checkPathsToWrite() {
  // Each of these is written by root: none may lead through a directory or a link that
  // another user controls. A path that passes stays as given; only root or the running user
  // could change where it leads.
  for (const std::string* path : {&params->uidFile, &params->gidFile, &params->tdbFile, &params->basePath}) {
    if (path->empty()) continue;
    try {
      kivo::resolveTrustedPath(fs_, *path, ::getuid());
    } catch (const kivo::KIVOException& failure) {
      THROW_SETUP(rc::UNTRUSTED_PATH, "Refusing %s: %s", path->c_str(), failure.what());
    }
  }
}

void SambaSetup::initFromAgent() {
  // First pass with placeholder names, before the agent is asked anything.
  interop.init("TempDomain", "TempHost", params->basePath);
  findLibVELAPI();
  getIDMapVerInfo();
  domain = kivo::upper(kivo::loadSetting("domain"));
  realm = kivo::upper(domain);
  hostName = kivo::loadSetting("host");
  shortHostName = kivo::PreW2KHostName();
  kivo::LocalRpcSession session(kivo::AGENT_ENDPOINT, false, false);
  ntlmDomain = session.getNtlmDomain(domain);
  checkAgentValues();
  interop.init(domain, shortHostName, params->basePath);
  if (!interop.interopEnabled)
    THROW_SETUP(rc::INTEROP_DISABLED, "Samba interoperability is disabled in Quorix configuration file");
  getComputerInfo();
  session.close();
}

void SambaSetup::checkAgentValues() {
  // Each as the most demanding place it goes to allows, with the code of the step that writes
  // it there: smb.conf takes the realm, the workgroup and the NetBIOS name; secrets.tdb keys take
  // the host name besides them. Nothing has been changed yet.
  checkOutsideValue("The agent's setting domain", domain, kivo::ValueUse::DnsName, rc::SMB_CONF_MERGE_FAILED);
  checkOutsideValue("The agent's NTLM domain name", ntlmDomain, kivo::ValueUse::NetbiosName, rc::SMB_CONF_MERGE_FAILED);
  checkOutsideValue("The host's NetBIOS name", shortHostName, kivo::ValueUse::NetbiosName, rc::SMB_CONF_MERGE_FAILED);
  checkOutsideValue("The agent's setting host", hostName, kivo::ValueUse::DnsName, rc::WRITE_SID_FAILED);
}

void SambaSetup::checkOutsideValue(const char* field, const std::string& value, kivo::ValueUse use, int code) {
  const std::string why = kivo::valueRefusal(use, value);
  if (why.empty()) return;
  THROW_SETUP(code, "%s \"%s\" cannot be used: %s", field, kivo::printable(value).c_str(), why.c_str());
}

void SambaSetup::checkRootUser() {
  if (::getuid() != 0) THROW_SETUP(rc::NOT_ROOT, "The selected operation may only be run by root.");
}

void SambaSetup::setupSamba() {
  checkRootUser();
  findSupportedSamba();
  findConflictingSambas();
  // The last step's values are learnt and checked before the first change.
  getSalt();
  disableWinbindNSS();
  disableWinbindPAM();
  genExportFiles(true);
  modifySmbConf();
  updateZenthraConf();
  genSymLinks();
  if (checking())
    actions_.push_back("set a new machine password (an action of every configure run, not a pending change)");
  else
    syncPassword();
  genSecretsKeys();
  if (pamFilesLeftWithWinbind.empty()) return;
  std::string files;
  for (const std::string& path : pamFilesLeftWithWinbind) files += (files.empty() ? "" : ", ") + path;
  if (checking()) {
    actions_.push_back("leave pam_winbind in " + files + " and end with exit code 183");
    return;
  }
  THROW_SETUP(rc::PAM_WINBIND_LEFT, "pam_winbind is still used by PAM files left as they were: %s", files.c_str());
}

bool SambaSetup::checking() const { return params != nullptr && params->check; }
