// Looks for Samba server installations other than the supported one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
  std::vector<std::string> conflicts;
  std::set<std::pair<dev_t, ino_t>> seen;  // on a merged-/usr host /sbin/smbd is /usr/sbin/smbd
  for (const char* candidate : syspath::SAMBA_PREFIXES) {
    if (params->basePath == candidate) continue;
    const std::string daemon = (std::string(candidate) == "/" ? "" : std::string(candidate)) + "/sbin/smbd";
    const int found = kivo::SambaInterop::smbdKind(candidate);
    struct stat st {};
    if (found == 0 || ::lstat(daemon.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    if (found == 1) {
      progress("Found: %s (symbolic link)", daemon.c_str());
      char target[LINK_READ_LIMIT + 1] = {};
      const ssize_t length = ::readlink(daemon.c_str(), target, LINK_READ_LIMIT);
      if (length < 0) {
        progress("Read symbol link failed: %s", std::strerror(errno));
        continue;
      }
      const std::string text(target, static_cast<std::size_t>(length));
      progress("Symlink Target: %s", text.c_str());
      if (text != expectedTarget) conflicts.push_back(daemon);
    } else {
      progress("Found: %s", daemon.c_str());
      conflicts.push_back(daemon);
    }
  }
  if (conflicts.empty()) return;
  progress("Warning: potentially conflicting Samba installations were found.");
  progress("To avoid confusion we strongly advise removing them.");
  std::string where;
  for (const std::string& daemon : conflicts) where += (where.empty() ? "" : ", ") + daemon;
  // Where they are is part of the failure, so that a run without -V says it too.
  THROW_SETUP(rc::CONFLICTING_SAMBA, "Conflicting Samba Installation(s) found: %s", where.c_str());
}
