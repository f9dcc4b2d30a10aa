#include <cstdio>

#include "setup/discovery/discovery_steps.h"
#include "setup/discovery/idmap_version_info.h"
#include "setup/files/file_steps.h"
#include "setup/run.h"
#include "setup/setup_exceptions.h"
#include "setup/smbconf/line_tests.h"
#include "support/console.h"
#include "support/props.h"

namespace {

// Guidance for a found version that the expected one does not contain, aimed at where the
// expectation came from: the administrator's setting or the ID-mapper module.
void reportWrongSambaVersion(Run& run, const std::string& found) {
  const std::string configured = kivo::readSetting(kivo::PN::SAMBA_VERSION);
  if (!configured.empty()) {
    run.progress("The /etc/quorix/quorix.conf key: samba.version");
    run.progress("appears to be misconfigured as:    %s", configured.c_str());
    run.progress("The actual samba version found is: %s", found.c_str());
    run.progress("Try removing this key or changing it to the actual samba version");
    return;
  }
  run.progress("The Samba SMBD found in %s is the wrong version", run.params.basePath.c_str());
  run.progress("Expected Version = %s", run.host.supportedSambaVersion.c_str());
  run.progress("Actual Version = %s", found.c_str());
  run.progress("You may attempt to override the samba version by setting");
  run.progress("the /etc/quorix/quorix.conf key: samba.version");
  run.progress("to the actual version and trying again");
}

}  // namespace

std::string discovery::getSupportedSambaVer(_IDMapQrxVersionInfo* info) {
  const std::string configured = kivo::readSetting(kivo::PN::SAMBA_VERSION);
  if (!configured.empty()) return configured;
  if (info == nullptr || info->samba_version == nullptr) return "";
  return info->samba_version;
}

void discovery::findSupportedSamba(Run& run) {
  if (run.host.interop.findSmbD(run.params.basePath) == 0) {
    run.progress("Unable to find the supported Samba's SMBD.");
    run.progress("Expected Samba SBIN Location: %s", run.params.basePath.c_str());
    run.logger()->log(kivo::Logger::PROGRESS, "Expected Samba Version: %s", run.host.supportedSambaVersion.c_str());
    if (run.params.verbose && !run.params.force)
      kivo::writeConsole(stderr, "Expected Samba Version: " + run.host.supportedSambaVersion + "\n");
    run.progress("Please install the supported Samba Version and rerun this program.");
    THROW_SETUP(rc::SAMBA_NOT_FOUND, "Supported Samba was not found");
  }
  // Even with -f: a build that cannot be asked, or whose answer is not taken, describes nothing.
  const std::string& refusal = run.host.interop.sambaInfo.refusal;
  if (!refusal.empty())
    THROW_SETUP(rc::SAMBA_WRONG_VERSION, "The Samba under %s cannot be used: %s", run.params.basePath.c_str(),
                refusal.c_str());
  const std::string& unloadable = run.host.interop.sambaInfo.configProblem;
  if (!unloadable.empty()) THROW_SETUP(rc::SMB_CONF_MERGE_FAILED, "%s", unloadable.c_str());
  if (run.params.force) {
    run.progress("Force option is set, skip checking for supported Samba version.");
    return;
  }
  run.progress("Checking for supported Samba version: %s", run.host.supportedSambaVersion.c_str());
  const std::string& found = run.host.interop.sambaInfo.version;
  // A build that reports no version at all is not taken for the supported one.
  if (found.empty() || !linetest::contains(run.host.supportedSambaVersion, found.c_str(), true)) {
    reportWrongSambaVersion(run, found);
    THROW_SETUP(rc::SAMBA_WRONG_VERSION, "Wrong version of Samba found: (%s)", found.c_str());
  }
  run.progress("   Found supported Samba version: %s", found.c_str());
  run.progress("   Samba base directory = %s", run.params.basePath.c_str());
}
