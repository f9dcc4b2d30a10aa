#include "setup/samba_setup.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "setup/progress.h"
#include "setup/system_paths.h"
#include "support/agent.h"
#include "support/file_system.h"
#include "support/host.h"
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

void SambaSetup::exportDetail(const char* format, ...) {
  if (params == nullptr || !params->verbose) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

idexport::ExportProgress SambaSetup::exportProgress(const char* what, std::size_t total) {
  const bool verbose = params != nullptr && params->verbose;
  return idexport::ExportProgress(logger_, what, total, !verbose && ::isatty(STDERR_FILENO) == 1);
}

void SambaSetup::init(SetupParams* runParams) {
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

  try {
    initFromAgent();
  } catch (const kivo::IOException&) {
    if (params->qrxRequired)
      THROW_SETUP(rc::AGENT_UNREACHABLE, "Quorix is not joined to a domain or KALDRIN is not running");
    // Operations that do not need the agent go on with what was learnt so far.
  }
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
  interop.init(domain, shortHostName, params->basePath);
  if (!interop.interopEnabled)
    THROW_SETUP(rc::INTEROP_DISABLED, "Samba interoperability is disabled in Quorix configuration file");
  getComputerInfo();
  session.close();
}

void SambaSetup::checkRootUser() {
  if (::getuid() != 0) THROW_SETUP(rc::NOT_ROOT, "The selected operation may only be run by root.");
}

void SambaSetup::setupSamba() {
  checkRootUser();
  findSupportedSamba();
  findConflictingSambas();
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
