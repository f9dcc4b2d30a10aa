#include <cstdio>

#include "setup/discovery/idmap_version_info.h"
#include "setup/samba_setup.h"
#include "support/console.h"
#include "support/props.h"

std::string SambaSetup::getSupportedSambaVer(_IDMapQrxVersionInfo* info) {
  const std::string configured = kivo::readSetting(kivo::PN::SAMBA_VERSION);
  if (!configured.empty()) return configured;
  if (info == nullptr || info->samba_version == nullptr) return "";
  return info->samba_version;
}

void SambaSetup::findSupportedSamba() {
  if (interop.findSmbD(params->basePath) == 0) {
    progress("Unable to find the supported Samba's SMBD.");
    progress("Expected Samba SBIN Location: %s", params->basePath.c_str());
    logger_->log(kivo::Logger::PROGRESS, "Expected Samba Version: %s", supportedSambaVersion.c_str());
    if (params->verbose && !params->force)
      kivo::writeConsole(stderr, "Expected Samba Version: " + supportedSambaVersion + "\n");
    progress("Please install the supported Samba Version and rerun this program.");
    THROW_SETUP(rc::SAMBA_NOT_FOUND, "Supported Samba was not found");
  }
  // Even with -f: a build that cannot be asked, or whose answer is not taken, describes nothing.
  const std::string& refusal = interop.sambaInfo.refusal;
  if (!refusal.empty())
    THROW_SETUP(rc::SAMBA_WRONG_VERSION, "The Samba under %s cannot be used: %s", params->basePath.c_str(),
                refusal.c_str());
  const std::string& unloadable = interop.sambaInfo.configProblem;
  if (!unloadable.empty()) THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "%s", unloadable.c_str());
  if (params->force) {
    progress("Force option is set, skip checking for supported Samba version.");
    return;
  }
  progress("Checking for supported Samba version: %s", supportedSambaVersion.c_str());
  const std::string& found = interop.sambaInfo.version;
  // A build that reports no version at all is not taken for the supported one.
  if (found.empty() || !contains(supportedSambaVersion, found.c_str(), true)) {
    reportWrongSambaVersion(found);
    THROW_SETUP(rc::SAMBA_WRONG_VERSION, "Wrong version of Samba found: (%s)", found.c_str());
  }
  progress("   Found supported Samba version: %s", found.c_str());
  progress("   Samba base directory = %s", params->basePath.c_str());
}

// Guidance for a found version that the expected one does not contain, aimed at where the
// expectation came from: the administrator's setting or the ID-mapper module.
void SambaSetup::reportWrongSambaVersion(const std::string& found) {
  const std::string configured = kivo::readSetting(kivo::PN::SAMBA_VERSION);
  if (!configured.empty()) {
    progress("The /etc/quorix/quorix.conf key: samba.version");
    progress("appears to be misconfigured as:    %s", configured.c_str());
    progress("The actual samba version found is: %s", found.c_str());
    progress("Try removing this key or changing it to the actual samba version");
    return;
  }
  progress("The Samba SMBD found in %s is the wrong version", params->basePath.c_str());
  progress("Expected Version = %s", supportedSambaVersion.c_str());
  progress("Actual Version = %s", found.c_str());
  progress("You may attempt to override the samba version by setting");
  progress("the /etc/quorix/quorix.conf key: samba.version");
  progress("to the actual version and trying again");
}
