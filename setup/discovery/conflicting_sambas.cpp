// Looks for Samba server installations other than the supported one.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "setup/samba_setup.h"
#include "setup/system_paths.h"

namespace {

constexpr std::size_t LINK_READ_LIMIT = 256;

}  // namespace

void SambaSetup::findConflictingSambas() {
  if (params->force) return;
  progress("Looking for conflicting Samba installations...");
  const std::string expectedTarget = params->basePath + "/sbin/smbd";
  // Only where each daemon is, and whether it is a link, matters here: no other installation's
  // smbd is run, and interop.sambaInfo keeps describing the supported one.
  int conflicts = 0;
  for (const char* candidate : syspath::SAMBA_PREFIXES) {
    if (params->basePath == candidate) continue;
    const std::string daemon = std::string(candidate) + "/sbin/smbd";
    const int found = kivo::SambaInterop::smbdKind(candidate);
    if (found == 1) {
      progress("Found: %s/sbin/smbd (symbolic link)", candidate);
      char target[LINK_READ_LIMIT + 1] = {};
      const ssize_t length = ::readlink(daemon.c_str(), target, LINK_READ_LIMIT);
      if (length < 0) {
        progress("Read symbol link failed: %s", std::strerror(errno));
        continue;
      }
      const std::string text(target, static_cast<std::size_t>(length));
      progress("Symlink Target: %s", text.c_str());
      if (text != expectedTarget) ++conflicts;
    } else if (found == 2) {
      progress("Found: %s/sbin/smbd", candidate);
      ++conflicts;
    }
  }
  if (conflicts == 0) return;
  progress("Warning: potentially conflicting Samba installations were found.");
  progress("To avoid confusion we strongly advise removing them.");
  THROW_SETUP(rc::CONFLICTING_SAMBA, "Conflicting Samba Installation(s) found");
}
